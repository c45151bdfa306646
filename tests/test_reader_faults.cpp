// The movie reader when the system fails it: every call it makes goes
// through the platform's table, so a test makes any one of them fail where
// it chooses. A read that fails is never taken for the end of the file. On
// Windows, a name that is no valid UTF-8 is refused by every way in by name.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "movie_file.h"
#include "movie_reader.h"
#include "movie_repair.h"
#include "rivlet.h"
#include "test_util.h"

#ifndef _WIN32
#  include <dirent.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <algorithm>
#  include <utility>

#  include "rivlet_internal.h"
#  include "rivlet_tool.h"
#  include "syscalls.h"
#else
#  include "frame_files.h"
#  include "wide_names.h"
#endif

namespace {

// A row's description as a test name: its letters and digits, the rest '_'.
std::string test_name(const char *text)
{
    std::string name;
    for (const char *p = text; *p != '\0'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
        else if (*p == ' ')
            name += '_';
    return name;
}

#ifndef _WIN32
using rivlet::platform::sys;
using rivlet::platform::sys_default;

// A closed movie of the library's, with its index: the reader walks its
// chunks and then reads its index.
std::string small_movie(const scratch_dir &dir, int frames)
{
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, nullptr);
    EXPECT_NE(w, nullptr);
    for (int i = 0; i < frames; ++i) {
        bytes f = tiny_jpeg(i, 100 + 37 * i);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
    }
    EXPECT_EQ(rivl_close(w), 0);
    return path;
}

// The stand-ins: the nth pread (from 1) fails with EIO, or is interrupted
// once; the others are the system's.
int preads = 0;
int failing_pread = 0;

ssize_t counted_pread(int fd, void *buffer, size_t length, off_t offset)
{
    if (++preads == failing_pread) {
        errno = EIO;
        return -1;
    }
    return sys_default.pread(fd, buffer, length, offset);
}

ssize_t interrupted_pread(int fd, void *buffer, size_t length, off_t offset)
{
    if (++preads == failing_pread) {
        errno = EINTR;
        return -1;
    }
    return sys_default.pread(fd, buffer, length, offset);
}

int refused_open(const char *, int, mode_t)
{
    errno = EACCES;
    return -1;
}

int failing_fstat(int, struct stat *)
{
    errno = EIO;
    return -1;
}

// The table as the test left it, put back on the way out.
struct table_scope {
    ~table_scope() { sys = sys_default; }
};

// How many preads reading the movie takes.
int preads_to_read(const std::string &path)
{
    table_scope restore;
    sys.pread = counted_pread;
    preads = 0;
    failing_pread = 0;
    avi_movie m;
    int error = 0;
    std::string reason;
    EXPECT_EQ(read_movie(path.c_str(), &m, &error, &reason), read_result::ok);
    return preads;
}

// Each row changes the table so that reading the movie meets one failure
// (for the preads: each of them in turn) and says what the reader must give.
struct reader_fault {
    const char *name;
    void (*change)();
    bool every_pread; // the row runs once for each pread, failing that one
    read_result result;
    int error;
};

const reader_fault reader_faults[] = {
    // an open refused: the reason, not a movie of no chunks
    {"open refused", [] { sys.open = refused_open; }, false, read_result::cannot_open, EACCES},
    // the size unknown: no walk over a file of size zero
    {"fstat fails", [] { sys.fstat = failing_fstat; }, false, read_result::cannot_open, EIO},
    // any read that fails, in the headers, the chunks or the index: never
    // taken for the end of the file (a movie cut short, an index that
    // disagrees), always the read's reason
    {"a pread fails", [] { sys.pread = counted_pread; }, true, read_result::cannot_open, EIO},
    // an interrupted read is asked again: the movie reads whole
    {"a pread is interrupted", [] { sys.pread = interrupted_pread; }, true, read_result::ok, 0},
};

void PrintTo(const reader_fault &c, std::ostream *out)
{
    *out << c.name;
}

class reader_faults_table : public ::testing::TestWithParam<reader_fault> {};

TEST_P(reader_faults_table, gives_the_reason_and_no_false_whole_movie)
{
    const reader_fault &c = GetParam();
    scratch_dir dir;
    const std::string path = small_movie(dir, 40);
    const int total = c.every_pread ? preads_to_read(path) : 1;
    if (c.every_pread) {
        ASSERT_GT(total, 2) << "the movie is read in two preads or fewer: no failure in the middle to test";
    }
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("pread " + std::to_string(n) + " of " + std::to_string(total));
        table_scope restore;
        c.change();
        preads = 0;
        failing_pread = n;
        avi_movie m;
        int error = 0;
        std::string reason;
        read_result r = read_movie(path.c_str(), &m, &error, &reason);
        EXPECT_EQ(r, c.result) << reason;
        EXPECT_EQ(error, c.error) << std::strerror(error);
        if (r == read_result::ok) {
            EXPECT_EQ(m.video_frames(), 40);
            EXPECT_EQ(m.index, index_state::agrees);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(reader, reader_faults_table, ::testing::ValuesIn(reader_faults),
                         [](const ::testing::TestParamInfo<reader_fault> &i) { return test_name(i.param.name); });

// A frame's read that fails hands out nothing, with the reason.
TEST(reader_faults, a_frame_read_that_fails_gives_nothing_and_its_reason)
{
    scratch_dir dir;
    const std::string path = small_movie(dir, 3);
    movie_file file;
    ASSERT_EQ(file.open(path.c_str()), 0);
    avi_movie m;
    std::string reason;
    ASSERT_EQ(read_movie(file, &m, &reason), read_result::ok);
    ASSERT_EQ(m.chunks.size(), 3u);
    table_scope restore;
    sys.pread = counted_pread;
    preads = 0;
    failing_pread = 1;
    chunk_reader chunks(file);
    errno = 0;
    EXPECT_EQ(chunks.read(m.chunks[1].offset, m.chunks[1].size), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(file.failure(), EIO);
}

// rivlet info on a movie whose read fails in the middle: a clean refusal
// with the reason, never a report of a movie.
TEST(reader_faults, rivlet_info_says_why_a_read_failed)
{
    scratch_dir dir;
    const std::string path = small_movie(dir, 40);
    const int total = preads_to_read(path);
    table_scope restore;
    sys.pread = counted_pread;
    preads = 0;
    failing_pread = total / 2 + 1;
    std::string program = "rivlet", info = "info", name = path;
    char *argv[] = {&program[0], &info[0], &name[0], nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = rivlet_main(3, argv);
    std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find(std::strerror(EIO)), std::string::npos) << said;
    EXPECT_EQ(said.find("frames"), std::string::npos) << said;
}

// The tool's commands run here over a movie that is no regular file, or
// whose name holds a line break: each ends by itself, refuses what it cannot
// read, and prints a name so that it forges no line of its own.
struct hostile_row {
    const char *name;
    // Makes what the command reads in dir; returns the arguments after "rivlet".
    std::vector<std::string> (*setup)(const scratch_dir &dir);
    int status;
    const char *says;            // in what it prints
    const char *forged;          // at the start of a line of what it prints: must not be
    const char *again = nullptr; // run once more: in what it prints, and nothing changed
};

std::vector<std::string> fifo_movie(const scratch_dir &dir, std::vector<std::string> args)
{
    EXPECT_EQ(::mkfifo((dir / "pipe.avi").c_str(), 0644), 0);
    small_movie(dir, 2);
    for (std::string &a : args)
        if (a == "MOVIE")
            a = dir / "pipe.avi";
        else if (a == "FRAMES")
            a = dir / "m.avi";
        else if (a == "OUT")
            a = dir / "out.avi";
    return args;
}

// A movie named so that its name, printed raw, would end a line and begin
// one that says a repair wrote frames; cut short when torn.
std::vector<std::string> newline_movie(const scratch_dir &dir, std::vector<std::string> args, bool torn)
{
    std::string name = dir / "x\nWrote 99 frames.avi";
    std::rename(small_movie(dir, 3).c_str(), name.c_str());
    if (torn) { // into its index
        EXPECT_EQ(::truncate(name.c_str(), off_t(read_file(name).size() - 20)), 0);
    }
    for (std::string &a : args)
        if (a == "MOVIE")
            a = name;
        else if (a == "OUT")
            a = dir / "out.avi";
    return args;
}

// Bytes put in between two frames of a movie of 4: a damaged region.
std::vector<std::string> stray_bytes(const scratch_dir &dir, size_t count)
{
    std::string path = small_movie(dir, 4);
    avi_movie m;
    int error = 0;
    std::string reason;
    EXPECT_EQ(read_movie(path.c_str(), &m, &error, &reason), read_result::ok);
    bytes data = read_file(path);
    int64_t at = m.chunks[2].offset - 8;
    data.insert(data.begin() + at, count, uint8_t(0xA5));
    for (int64_t word : {int64_t(4), m.segments[0].movi_offset - 4}) { // the RIFF and movie list sizes hold them
        uint32_t size = 0;
        std::memcpy(&size, &data[size_t(word)], 4);
        size += uint32_t(count);
        std::memcpy(&data[size_t(word)], &size, 4);
    }
    write_file(path, data);
    return {"repair", "--in-place", path};
}

// A movie of two RIFFs (small segments, as a long one has) whose first RIFF
// size word is zero.
std::vector<std::string> first_riff_size_zero(const scratch_dir &dir)
{
    std::string path = dir / "two.avi";
    rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, nullptr);
    EXPECT_NE(w, nullptr);
    w->segment_size = 4096 + 6 * 400;
    for (int i = 0; i < 12; ++i) {
        bytes f = tiny_jpeg(i, 200 + i);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
    }
    EXPECT_EQ(rivl_close(w), 0);
    bytes data = read_file(path);
    EXPECT_NE(std::search(data.begin() + 12, data.end(), "AVIX", "AVIX" + 4), data.end()) << "one RIFF";
    std::fill(data.begin() + 4, data.begin() + 8, 0);
    write_file(path, data);
    return {"repair", "--in-place", path};
}

// A movie of 4 frames with a super index, put in its stream list out of the
// header's JUNK, whose entry points past the end of the file, at no
// standard index.
std::vector<std::string> bogus_super_index(const scratch_dir &dir)
{
    std::string path = small_movie(dir, 4);
    bytes data = read_file(path);
    auto word = [&data](int64_t at) {
        uint32_t v = 0;
        std::memcpy(&v, &data[size_t(at)], 4);
        return v;
    };
    auto put = [&data](int64_t at, uint32_t v) { std::memcpy(&data[size_t(at)], &v, 4); };
    const int64_t hdrl_end = 12 + 8 + word(16);
    const int64_t strl = std::search(data.begin(), data.end(), "strl", "strl" + 4) - data.begin() - 8;
    EXPECT_EQ(strl + 8 + word(strl + 4), hdrl_end) << "the stream list is not the header list's last";
    EXPECT_EQ(std::string(data.begin() + hdrl_end, data.begin() + hdrl_end + 4), "JUNK");
    const uint32_t junk = word(hdrl_end + 4), room = 24 + 16;
    EXPECT_GE(junk, room + 8);
    std::fill(data.begin() + hdrl_end, data.begin() + hdrl_end + 8 + room, 0);
    std::memcpy(&data[size_t(hdrl_end)], "indx", 4);
    put(hdrl_end + 4, room);
    data[size_t(hdrl_end + 8)] = 4;                             // wLongsPerEntry
    data[size_t(hdrl_end + 12)] = 1;                            // nEntriesInUse
    std::memcpy(&data[size_t(hdrl_end + 16)], "00dc", 4);       // dwChunkId
    put(hdrl_end + 32, uint32_t(data.size() + 4096));           // qwOffset: past the end
    put(hdrl_end + 40, 4096);                                   // dwSize
    put(hdrl_end + 44, 4);                                      // dwDuration
    std::memcpy(&data[size_t(hdrl_end + 8 + room)], "JUNK", 4); // the rest of the JUNK
    put(hdrl_end + 8 + room + 4, junk - room - 8);
    put(16, word(16) + 8 + room);
    put(strl + 4, word(strl + 4) + 8 + room);
    write_file(path, data);
    return {"repair", "--in-place", path};
}

const hostile_row hostile_rows[] = {
    // a FIFO as the movie: read, it would wait for a writer or never end
    {"info of a FIFO",
     [](const scratch_dir &d) {
         return fifo_movie(d, {"info", "MOVIE"});
     },
     1, "is not an AVI movie: it is not a regular file", nullptr},
    {"repair of a FIFO",
     [](const scratch_dir &d) {
         return fifo_movie(d, {"repair", "MOVIE", "OUT"});
     },
     1, "is not an AVI movie: it is not a regular file", nullptr},
    {"repair in place of a FIFO",
     [](const scratch_dir &d) {
         return fifo_movie(d, {"repair", "--in-place", "MOVIE"});
     },
     1, "is not an AVI movie: it is not a regular file", nullptr},
    {"append onto a FIFO",
     [](const scratch_dir &d) {
         return fifo_movie(d, {"append", "MOVIE", "FRAMES"});
     },
     1, "is not an AVI movie: it is not a regular file", nullptr},
    // a line break in the name: shown as \x0a, no line of its own
    {"info of a name with a line break",
     [](const scratch_dir &d) {
         return newline_movie(d, {"info", "MOVIE"}, false);
     },
     0, "x\\x0aWrote 99 frames.avi", "Wrote 99"},
    {"repair of a whole movie with a line break in its name",
     [](const scratch_dir &d) {
         return newline_movie(d, {"repair", "MOVIE", "OUT"}, false);
     },
     0, "x\\x0aWrote 99 frames.avi is whole", "Wrote 99"},
    {"repair in place with a line break in the name",
     [](const scratch_dir &d) {
         return newline_movie(d, {"repair", "--in-place", "MOVIE"}, true);
     },
     0, "x\\x0aWrote 99 frames.avi was repaired in place", "Wrote 99"},
    // stray bytes of an odd count, or fewer than a chunk header: no JUNK
    // covers them where they lie, so the repair in place writes nothing and
    // says so (a second run the same)
    {"repair in place of 13 stray bytes between frames", [](const scratch_dir &d) { return stray_bytes(d, 13); }, 1,
     "13 damaged bytes at offset", nullptr, "13 damaged bytes at offset"},
    {"repair in place of 4 stray bytes between frames", [](const scratch_dir &d) { return stray_bytes(d, 4); }, 1,
     "4 damaged bytes at offset", nullptr, "4 damaged bytes at offset"},
    // even ones become JUNK: whole after one run
    {"repair in place of 14 stray bytes between frames", [](const scratch_dir &d) { return stray_bytes(d, 14); }, 0,
     "was repaired in place", nullptr, "is whole: 4 frames; nothing to repair"},
    // the first RIFF's size is set again too, not only the last one's
    {"repair in place of two RIFFs whose first size is zero", first_riff_size_zero, 0, "was repaired in place", nullptr,
     "is whole: 12 frames; nothing to repair"},
    // a super index that points at nothing is not kept as it is
    {"repair in place of a super index that points at nothing", bogus_super_index, 0, "was repaired in place", nullptr,
     "is whole: 4 frames; nothing to repair"},
};

void PrintTo(const hostile_row &c, std::ostream *out)
{
    *out << c.name;
}

class hostile_movies : public ::testing::TestWithParam<hostile_row> {};

// The tool run here with args after "rivlet": its status, what it printed.
int run_here(std::vector<std::string> args, std::string *said)
{
    args.insert(args.begin(), "rivlet");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = rivlet_main(int(args.size()), argv.data());
    *said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    return status;
}

// The regular files of a folder and their bytes.
std::vector<std::pair<std::string, bytes>> folder_files(const scratch_dir &dir)
{
    std::vector<std::pair<std::string, bytes>> files;
    DIR *d = ::opendir(dir.path.c_str());
    while (struct dirent *e = d != nullptr ? ::readdir(d) : nullptr) {
        struct stat st;
        std::string path = dir / e->d_name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.emplace_back(e->d_name, read_file(path));
    }
    if (d != nullptr)
        ::closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

TEST_P(hostile_movies, end_by_themselves_and_forge_no_line)
{
    const hostile_row &c = GetParam();
    scratch_dir dir;
    std::vector<std::string> args = c.setup(dir);
    if (HasFatalFailure())
        return;
    auto before = folder_files(dir);
    std::string said;
    int status = run_here(args, &said);
    EXPECT_EQ(status, c.status) << said;
    if (status != 0) {
        EXPECT_TRUE(folder_files(dir) == before) << "a refusal wrote " << said;
    }
    if (c.again != nullptr) {
        before = folder_files(dir);
        std::string second;
        run_here(args, &second);
        EXPECT_NE(second.find(c.again), std::string::npos) << second;
        EXPECT_TRUE(folder_files(dir) == before) << "a second run changed the movie: " << second;
    }
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (c.forged != nullptr) {
        EXPECT_NE(said.rfind(c.forged, 0), 0u) << said;
        EXPECT_EQ(said.find(std::string("\n") + c.forged), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(tool, hostile_movies, ::testing::ValuesIn(hostile_rows),
                         [](const ::testing::TestParamInfo<hostile_row> &i) { return test_name(i.param.name); });

// The bytes the preads read.
int64_t bytes_read = 0;

ssize_t counting_pread(int fd, void *buffer, size_t length, off_t offset)
{
    ssize_t n = sys_default.pread(fd, buffer, length, offset);
    bytes_read += n > 0 ? n : 0;
    return n;
}

// The search past the last RIFF over many plausible chunks (empty frames
// that no RIFF holds) reads ahead once: each byte a few times at most, not
// a block again for each of them.
TEST(reader_faults, the_search_past_the_last_riff_reads_each_byte_a_few_times)
{
    scratch_dir dir;
    const std::string path = small_movie(dir, 3);
    bytes data = read_file(path);
    for (int i = 0; i < 20000; ++i)
        data.insert(data.end(), {'0', '0', 'd', 'c', 0, 0, 0, 0});
    write_file(path, data);
    table_scope restore;
    sys.pread = counting_pread;
    bytes_read = 0;
    avi_movie m;
    int error = 0;
    std::string reason;
    ASSERT_EQ(read_movie(path.c_str(), &m, &error, &reason), read_result::ok);
    EXPECT_EQ(m.video_frames(), 3);
    EXPECT_LE(bytes_read, 4 * int64_t(data.size()) + 1024 * 1024);
}

// The idx1 of a closed movie of 5 frames, changed as some writers and some
// damage leave it, against the chunks the walk finds.
struct idx1_row {
    const char *name;
    void (*change)(bytes &file, const avi_movie &m);
    index_state index;
};

void put_word(bytes &file, int64_t at, uint32_t value)
{
    std::memcpy(&file[size_t(at)], &value, 4);
}

uint32_t word_at(const bytes &file, int64_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, &file[size_t(at)], 4);
    return value;
}

// A shrunk file: every read past this offset finds its end.
int64_t shrunk_at = 0;

ssize_t shrunk_pread(int fd, void *buffer, size_t length, off_t offset)
{
    if (offset >= shrunk_at)
        return 0;
    return sys_default.pread(fd, buffer, std::min<size_t>(length, size_t(shrunk_at - offset)), offset);
}

const idx1_row idx1_rows[] = {
    // as written
    {"offsets from the movie list", [](bytes &, const avi_movie &) {}, index_state::agrees},
    // offsets from the start of the file, as some writers write them
    {"offsets from the start of the file",
     [](bytes &file, const avi_movie &m) {
         for (int64_t e = 0; e < int64_t(m.idx1_size / 16); ++e) {
             int64_t at = m.idx1_offset + 8 + 16 * e + 8;
             put_word(file, at, word_at(file, at) + uint32_t(m.segments[0].movi_offset));
         }
     },
     index_state::agrees},
    // one entry fewer than the chunks: short, not in agreement
    {"one entry fewer",
     [](bytes &file, const avi_movie &m) {
         put_word(file, m.idx1_offset + 4, m.idx1_size - 16);
         put_word(file, 4, word_at(file, 4) - 16);
         file.resize(file.size() - 16);
     },
     index_state::short_},
    // an entry that names another size
    {"an entry of another size",
     [](bytes &file, const avi_movie &m) {
         int64_t at = m.idx1_offset + 8 + 16 * 2 + 12;
         put_word(file, at, word_at(file, at) + 2);
     },
     index_state::disagrees},
};

void PrintTo(const idx1_row &c, std::ostream *out)
{
    *out << c.name;
}

class idx1_against_the_chunks : public ::testing::TestWithParam<idx1_row> {};

TEST_P(idx1_against_the_chunks, is_read_as_it_is)
{
    scratch_dir dir;
    const std::string path = small_movie(dir, 5);
    avi_movie m;
    int error = 0;
    std::string reason;
    ASSERT_EQ(read_movie(path.c_str(), &m, &error, &reason), read_result::ok);
    ASSERT_GE(m.idx1_offset, 0);
    bytes data = read_file(path);
    GetParam().change(data, m);
    write_file(path, data);
    ASSERT_EQ(read_movie(path.c_str(), &m, &error, &reason), read_result::ok);
    EXPECT_EQ(m.video_frames(), 5);
    EXPECT_EQ(m.index, GetParam().index);
    EXPECT_EQ(structure_whole(m), GetParam().index == index_state::agrees);
}

INSTANTIATE_TEST_SUITE_P(reader, idx1_against_the_chunks, ::testing::ValuesIn(idx1_rows),
                         [](const ::testing::TestParamInfo<idx1_row> &i) { return test_name(i.param.name); });

// A file that shrank while it was read (every read past a place finds its
// end) is never taken for a whole movie, nor a frame cut by it for a whole
// frame, wherever it shrank.
TEST(reader_faults, a_file_that_shrank_while_read_is_not_whole)
{
    scratch_dir dir;
    const std::string path = small_movie(dir, 5);
    const int64_t size = int64_t(read_file(path).size());
    avi_movie whole;
    int error = 0;
    std::string reason;
    ASSERT_EQ(read_movie(path.c_str(), &whole, &error, &reason), read_result::ok);
    for (int64_t at = 12; at < size; at += 97) {
        SCOPED_TRACE("shrunk at " + std::to_string(at));
        table_scope restore;
        sys.pread = shrunk_pread;
        shrunk_at = at;
        avi_movie m;
        if (read_movie(path.c_str(), &m, &error, &reason) == read_result::ok && m.video >= 0) {
            EXPECT_FALSE(structure_whole(m));
        }
        movie_file file;
        ASSERT_EQ(file.open(path.c_str()), 0);
        chunk_reader chunks(file);
        for (const movie_chunk &c : whole.chunks)
            if (c.offset + int64_t(c.size) > at) {
                EXPECT_EQ(chunks.read(c.offset, c.size), nullptr) << "a frame cut short, read as whole";
            }
    }
}

// The repair in place of a movie cut in its last frame (the new index is
// shorter than what it replaces, so the file is cut to its end) when the
// system fails one of its writes: status 1 with the reason, never a report
// that it was repaired.
int failing_ftruncate(int, off_t)
{
    errno = EIO;
    return -1;
}

ssize_t failing_pwritev(int, const struct iovec *, int, off_t)
{
    errno = EIO;
    return -1;
}

struct repair_fault {
    const char *name;
    void (*change)();
};

const repair_fault repair_faults[] = {
    // the cut to the new end fails: its failure is the repair's
    {"the cut to the end fails", [] { sys.ftruncate = failing_ftruncate; }},
    // a write of the indexes or sizes fails
    {"a write fails", [] { sys.pwritev = failing_pwritev; }},
};

void PrintTo(const repair_fault &c, std::ostream *out)
{
    *out << c.name;
}

class repair_in_place_faults : public ::testing::TestWithParam<repair_fault> {};

TEST_P(repair_in_place_faults, fail_with_the_reason)
{
    scratch_dir dir;
    const std::string path = small_movie(dir, 4);
    bytes data = read_file(path);
    data.resize(data.size() - 8 - 4 * 16 - 100); // past the idx1, into the last frame
    write_file(path, data);
    avi_movie m;
    int error = 0;
    std::string reason;
    ASSERT_EQ(read_movie(path.c_str(), &m, &error, &reason), read_result::ok);
    ASSERT_EQ(m.torn_video, 1);
    std::string said;
    int status = 0;
    {
        table_scope restore;
        GetParam().change();
        status = repair_where_it_lies(path.c_str(), m, &said);
    }
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find(std::strerror(EIO)), std::string::npos) << said;
    EXPECT_EQ(said.find("repaired in place"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(reader, repair_in_place_faults, ::testing::ValuesIn(repair_faults),
                         [](const ::testing::TestParamInfo<repair_fault> &i) { return test_name(i.param.name); });

// The movie changed between its read and the lock of a repair in place or
// an append (another append came between, or a file was renamed over its
// name): the take-up writes nothing and says so.
struct change_row {
    const char *name;
    void (*change)(const scratch_dir &dir, const std::string &path);
};

const change_row changes[] = {
    // another append's frames: they would be written over
    {"frames appended by another",
     [](const scratch_dir &, const std::string &path) {
         rivl_writer *w = rivl_open_append(path.c_str());
         ASSERT_NE(w, nullptr);
         bytes f = tiny_jpeg(7, 300);
         rivl_add_frame(w, f.data(), int32_t(f.size()));
         ASSERT_EQ(rivl_close(w), 0);
     }},
    // another movie of the same size renamed over the name
    {"a movie renamed over the name",
     [](const scratch_dir &dir, const std::string &path) {
         bytes other = read_file(path);
         write_file(dir / "other.avi", other);
         ASSERT_EQ(std::rename((dir / "other.avi").c_str(), path.c_str()), 0);
     }},
};

void PrintTo(const change_row &c, std::ostream *out)
{
    *out << c.name;
}

class changed_before_the_lock : public ::testing::TestWithParam<change_row> {};

TEST_P(changed_before_the_lock, writes_nothing)
{
    scratch_dir dir;
    const std::string path = small_movie(dir, 4);
    avi_movie m;
    int error = 0;
    std::string reason;
    ASSERT_EQ(read_movie(path.c_str(), &m, &error, &reason), read_result::ok);
    GetParam().change(dir, path);
    if (HasFatalFailure())
        return;
    const bytes changed = read_file(path);
    // the append's take-up
    error = 0;
    rivlet::detail::takeup_writer *t = rivlet::take_up_to_append(path.c_str(), m, &error);
    EXPECT_EQ(t, nullptr);
    if (t != nullptr)
        rivlet::detail::takeup_abandon(t);
    EXPECT_EQ(error, EAGAIN) << std::strerror(error);
    // the repair in place, of a movie read as cut short
    m.torn_bytes = 1;
    std::string said;
    EXPECT_EQ(repair_where_it_lies(path.c_str(), m, &said), 1) << said;
    EXPECT_NE(said.find("changed while it was read; it is left as it is"), std::string::npos) << said;
    EXPECT_TRUE(read_file(path) == changed) << "the movie was written";
}

INSTANTIATE_TEST_SUITE_P(reader, changed_before_the_lock, ::testing::ValuesIn(changes),
                         [](const ::testing::TestParamInfo<change_row> &i) { return test_name(i.param.name); });

#else

// The name a conversion that replaced invalid UTF-8 would have opened:
// "\xff" as U+FFFD.
const char *const invalid_name = "\xff.avi";
const wchar_t *const replaced_name = L"\xfffd.avi";

std::wstring wide_of(const std::string &utf8)
{
    rivlet::platform::wide_name wide(utf8.c_str());
    return wide.text != nullptr ? std::wstring(wide.text) : std::wstring();
}

// Each way in by name, given a name that is no valid UTF-8, beside a file
// that holds the name's replaced form: refused, and the file left alone.
struct name_way {
    const char *name;
    bool (*refuses)(const std::string &path); // the path holds the invalid name
};

const name_way name_ways[] = {
    // the reader: no movie read from another file
    {"the reader's open", [](const std::string &p) { return movie_file().open(p.c_str()) == ENOENT; }},
    {"the reader's name check", [](const std::string &p) { return !name_exists(p.c_str()); }},
    {"the reader's open for writing",
     [](const std::string &p) {
         std::FILE *f = open_for_writing(p.c_str());
         if (f != nullptr)
             std::fclose(f);
         return f == nullptr;
     }},
    // the writer: no other file emptied
    {"the writer's open",
     [](const std::string &p) {
         errno = 0;
         rivl_writer *w = rivl_open(p.c_str(), 16, 16, "MJPG", 10, nullptr);
         if (w != nullptr)
             rivl_close(w);
         return w == nullptr && errno == ENOENT;
     }},
    // the converter's frames: no frame taken from another file
    {"the converter's frame lookup",
     [](const std::string &p) { return look_up_frame(p.c_str()) != lookup_result::found; }},
};

void PrintTo(const name_way &c, std::ostream *out)
{
    *out << c.name;
}

class invalid_utf8_names : public ::testing::TestWithParam<name_way> {};

TEST_P(invalid_utf8_names, are_refused_not_replaced)
{
    scratch_dir dir;
    const std::wstring other = wide_of(dir.path) + L"\\" + replaced_name;
    std::FILE *f = _wfopen(other.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not to be touched", f);
    std::fclose(f);
    EXPECT_TRUE(GetParam().refuses(dir / invalid_name));
    f = _wfopen(other.c_str(), L"rb");
    ASSERT_NE(f, nullptr);
    char text[32] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(text, n), "not to be touched");
}

INSTANTIATE_TEST_SUITE_P(windows, invalid_utf8_names, ::testing::ValuesIn(name_ways),
                         [](const ::testing::TestParamInfo<name_way> &i) { return test_name(i.param.name); });

#endif

} // namespace
