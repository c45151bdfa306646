// The writer cut short: file-size limits, writes that fail or tear at every
// step of the close, a kill at each write, a full disk shared with another
// writer, and system calls of the output file that fail. The output is
// always a valid movie of the chunks kept, or none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>

#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "syscalls.h"
#include "test_util.h"
#include "write_gate.h"

// The library's internals, which these tests look into.
using namespace rivlet::detail;

using ::testing::IsEmpty;

namespace {

// A file-size limit hit in the middle of a movie: closing keeps the chunks
// that fit with room for their indexes, in one segment or in several.
TEST(writer_faults, file_size_limit_keeps_a_valid_movie)
{
    struct case_ {
        const char *name;
        int64_t segment_size;
        const rivl_audio *audio;
        rlim_t limit;
    };
    const case_ cases[] = {
        {"one segment", DEFAULT_SEGMENT_SIZE, nullptr, 60000},
        {"one segment, limit in the index", DEFAULT_SEGMENT_SIZE, nullptr, 4108 + 100 * 108 + 200},
        {"several segments", 9000, nullptr, 60000},
        {"several segments with audio", 9000, &stereo16, 60000},
        {"limit at the first segment's end", 9000, nullptr, 9000},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        child_options o;
        o.ignored_signals = {SIGXFSZ};
        o.limits = {{RLIMIT_FSIZE, c.limit}};
        const auto write_movie = [&] {
            rivl_writer *w = rivl_open(path.c_str(), 32, 32, "MJPG", 10, c.audio);
            if (w == nullptr)
                return 3;
            w->segment_size = c.segment_size;
            bytes f(100, 0x44);
            for (int i = 0; i < 2000; ++i) {
                f[0] = uint8_t(i);
                rivl_add_frame(w, f.data(), 100);
                if (c.audio)
                    rivl_add_audio(w, f.data(), 30);
            }
            if (rivl_close(w) != -1)
                return 4;
            return errno == EFBIG ? 0 : 5; // the system's reason
        };
        const int status = run_in_child(write_movie, o).wait_status;
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": rivl_close did not report the failure";
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_LE(avi.data.size(), size_t(c.limit)) << c.name;
        EXPECT_GT(avi.count("00dc"), 0) << c.name;
        int frame = 0;
        for (const avi_chunk &chunk : avi.chunks) {
            if (chunk.fcc == "00dc") {
                ASSERT_EQ(avi.data[size_t(chunk.offset) + 8], uint8_t(frame++)) << c.name << ": frame lost";
            }
        }
    }
}

} // namespace

namespace {

// The movies of the close-fault tables: video only, with odd-sized audio
// chunks, and of two segments (the first ends after about 1500 bytes of
// chunks).
struct fault_movie {
    const char *name;
    const rivl_audio *audio;
    int64_t segment_size;
};
const rivl_audio mono8 = {1, 8, 8000};
const fault_movie fault_movies[] = {
    {"video only", nullptr, DEFAULT_SEGMENT_SIZE},
    {"with audio", &mono8, DEFAULT_SEGMENT_SIZE},
    {"two segments", &mono8, HEADER_REGION_END + 12 + 1500},
};

// What the write gate does: at the low-level write numbered target (from 0,
// counted after opening) nothing, let half of it through and fail, do the
// same after other bytes have reached the file over the whole write's length
// (a torn write: the file holds more than the system said it took), or kill
// the process; or, as a file-size limit does, fail every write at the byte
// limit and past it.
// Or: every write from target on writes nothing (fail_from) or half
// (half_from); or writes target and again (the second failure) fail with
// nothing written. The file as it was at the first failure is kept in
// at_failure.
struct write_plan {
    enum { count_only, fail_half, torn, kill, size_limit, fail_from, half_from, fail_twice } action = count_only;
    int target = -1;
    int again = -1;
    int64_t limit = INT64_MAX;
    int seen = 0;
    int close_from = -1; // the number of the first write of rivl_close
    std::string path;
    bytes at_failure;
};

int64_t planned_write(void *context, int64_t offset, size_t length)
{
    write_plan &plan = *static_cast<write_plan *>(context);
    if (plan.action == write_plan::size_limit)
        return std::max<int64_t>(0, plan.limit - offset);
    if (plan.action == write_plan::fail_from || plan.action == write_plan::half_from ||
        plan.action == write_plan::fail_twice) {
        int n = plan.seen++;
        if (n == plan.target)
            plan.at_failure = read_file(plan.path);
        if (plan.action == write_plan::fail_twice)
            return n == plan.target || n == plan.again ? 0 : int64_t(length);
        if (n >= plan.target)
            return plan.action == write_plan::fail_from ? 0 : int64_t(length / 2);
        return int64_t(length);
    }
    if (plan.seen++ == plan.target) {
        if (plan.action == write_plan::kill)
            ::raise(SIGKILL);
        if (plan.action == write_plan::torn) {
            int fd = ::open(plan.path.c_str(), O_WRONLY);
            bytes stray(length, 0xEE);
            EXPECT_EQ(::pwrite(fd, stray.data(), length, offset), ssize_t(length));
            ::close(fd);
            return int64_t(length / 2);
        }
        if (plan.action == write_plan::fail_half)
            return int64_t(length / 2);
    }
    return int64_t(length);
}

// Writes the movie through plan; returns rivl_close's result. sent receives
// every chunk as it is stored (video padded to four, audio as it is).
int write_fault_movie(const std::string &path, const fault_movie &m, write_plan *plan, std::vector<bytes> *sent)
{
    rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, m.audio);
    if (w == nullptr)
        return -2;
    w->segment_size = m.segment_size;
    w->refresh_interval = 0; // the same writes in every run, however slow
    std::optional<write_gate_scope> gate;
    if (plan != nullptr)
        gate.emplace([plan](int64_t offset, size_t length) { return planned_write(plan, offset, length); });
    for (int i = 0; i < 12; ++i) {
        bytes f = tiny_jpeg(i, 1 + 3 * i);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
        if (sent)
            sent->push_back(padded(f));
        if (m.audio != nullptr) {
            bytes a = chunk_bytes(100 + i, 21 + 2 * i);
            rivl_add_audio(w, a.data(), int32_t(a.size()));
            if (sent)
                sent->push_back(a);
        }
    }
    if (plan != nullptr)
        plan->close_from = plan->seen;
    return rivl_close(w);
}

// Runs body in a child process and returns its wait status.
int in_child(const std::function<int()> &body)
{
    return run_in_child(body).wait_status;
}

// Under a file-size limit of 100 bytes the provisional header cannot be
// written: rivl_open returns null with the system's reason (EFBIG) and
// removes the file it created; a file that was there stays, emptied.
TEST(writer_faults, header_that_cannot_be_written_fails_the_open)
{
    for (bool existed : {false, true}) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        if (existed)
            write_file(path, bytes(5000, 0x33));
        int status = in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {100, 100};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            errno = 0;
            if (rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr) != nullptr)
                return 3;
            return errno == EFBIG ? 0 : 4;
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (existed ? "existing file" : "new file") << ": 3 opened, 4 other errno";
        EXPECT_EQ(file_exists(path), existed);
        if (existed) {
            EXPECT_EQ(read_file(path).size(), 0u);
        }
    }
}

// The file is a valid movie, closed (or, when unclosed is allowed, an
// unclosed one), whose chunks are the first ones sent, whole and in order.
void expect_valid_prefix(const std::string &path, const std::vector<bytes> &sent, bool unclosed_allowed)
{
    avi_file avi = walk_avi(path);
    if (!avi.errors.empty() && unclosed_allowed)
        avi = walk_avi(path, true);
    EXPECT_THAT(avi.errors, IsEmpty());
    ASSERT_LE(avi.chunks.size(), sent.size());
    for (size_t i = 0; i < avi.chunks.size(); ++i)
        ASSERT_EQ(avi.chunk_data(avi.chunks[i]), sent[i]) << "chunk " << i;
}

// At least the first `kept` chunks sent are found, whole and in order, by a
// walk of the movie list; what follows them (a partial index over chunks
// given up) may not be.
void expect_readable_prefix(const std::string &path, const std::vector<bytes> &sent, size_t kept)
{
    avi_file avi = walk_avi(path);
    if (!avi.errors.empty())
        avi = walk_avi(path, true);
    ASSERT_GE(avi.chunks.size(), kept);
    ASSERT_LE(avi.chunks.size(), sent.size());
    for (size_t i = 0; i < avi.chunks.size(); ++i)
        ASSERT_EQ(avi.chunk_data(avi.chunks[i]), sent[i]) << "chunk " << i;
}

// A file-size limit at every byte of the movie, which all reaches the file
// while closing: -1 and a valid movie of the chunks that fit with their
// indexes, however far the limit cuts into the chunks, the standard indexes
// or "idx1". (The limit is the write gate's, with a real limit's effect; the
// test above uses the real one.)
TEST(writer_faults, size_limit_at_every_byte_of_the_close)
{
    for (const fault_movie &m : fault_movies) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        std::vector<bytes> sent;
        ASSERT_EQ(write_fault_movie(path, m, nullptr, &sent), 0) << m.name;
        const int64_t full = int64_t(read_file(path).size());
        for (int64_t limit = HEADER_REGION_END + 20; limit <= full; ++limit) {
            SCOPED_TRACE(std::string(m.name) + ", limit " + std::to_string(limit));
            write_plan plan;
            plan.action = write_plan::size_limit;
            plan.limit = limit;
            EXPECT_EQ(write_fault_movie(path, m, &plan, nullptr), limit < full ? -1 : 0);
            expect_valid_prefix(path, sent, false);
            EXPECT_LE(int64_t(read_file(path).size()), limit);
        }
    }
}

// The Nth low-level write lets half its bytes through and fails, for every
// write after opening: a chunk flush, a standard index, "idx1", a movie-list
// or RIFF size, the header region. Close says -1, cuts back, writes the
// indexes and the header again, and leaves a valid movie. So too when the
// file holds other bytes where the rest of the write would have gone: the
// cut-back keeps no chunk that the write did not wholly take.
TEST(writer_faults, failed_write_at_every_step_of_the_close)
{
    for (const fault_movie &m : fault_movies) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        std::vector<bytes> sent;
        write_plan count;
        ASSERT_EQ(write_fault_movie(path, m, &count, &sent), 0) << m.name;
        ASSERT_GE(count.seen, 4) << m.name;
        for (int n = 0; n < count.seen; ++n) {
            for (auto action : {write_plan::fail_half, write_plan::torn}) {
                SCOPED_TRACE(std::string(m.name) + ", write " + std::to_string(n) +
                             (action == write_plan::torn ? ", torn" : ""));
                write_plan plan;
                plan.action = action;
                plan.target = n;
                plan.path = path;
                EXPECT_EQ(write_fault_movie(path, m, &plan, nullptr), -1);
                expect_valid_prefix(path, sent, false);
            }
        }
    }
}

// Every write from the Nth of the close on fails, writing nothing or half its
// bytes; or the Nth fails and, once the cut-back has begun, one of its writes
// fails too. Nothing that reached the file is given back: when the cut-back
// can complete, the movie keeps every chunk that was whole at the first
// failure but those whose room the indexes took (one chunk more would not
// have fitted in the file as it was); when it cannot, the file is an unclosed
// movie of every chunk whole at the first failure (writing nothing) or at
// least of those the cut-back keeps (writing part).
TEST(writer_faults, later_writes_fail_too)
{
    for (const fault_movie &m : fault_movies) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        std::vector<bytes> sent;
        write_plan count;
        ASSERT_EQ(write_fault_movie(path, m, &count, &sent), 0) << m.name;
        for (int n = count.close_from; n < count.seen; ++n) {
            // the movie a single failure at n leaves
            write_plan once;
            once.action = write_plan::fail_twice;
            once.target = n;
            once.path = path;
            ASSERT_EQ(write_fault_movie(path, m, &once, nullptr), -1);
            avi_file cut = walk_avi(path);
            if (!cut.errors.empty()) // the file held no room for any index
                cut = walk_avi(path, true);
            EXPECT_THAT(cut.errors, IsEmpty()) << m.name << ", write " << n << " fails once";
            const std::string snap = dir / "at_failure.avi";
            write_file(snap, once.at_failure);
            avi_file before = walk_avi(snap, true);
            EXPECT_THAT(before.errors, IsEmpty()) << m.name << ", write " << n << ": the file at the failure";
            const size_t whole = before.chunks.size();
            const size_t kept = cut.chunks.size();
            ASSERT_LE(kept, whole);
            if (kept < whole) { // the next chunk and its index entry would not have fitted
                const avi_chunk &next = before.chunks[kept];
                int64_t span = 8 + next.size + (next.size & 1);
                int64_t entry = cut.riffs.size() > 1 ? 8 : 16;
                EXPECT_GT(int64_t(cut.data.size()) + span + entry, int64_t(once.at_failure.size()))
                    << m.name << ", write " << n << ": " << kept << " of " << whole << " whole chunks kept";
            }
            for (auto action : {write_plan::fail_from, write_plan::half_from}) {
                SCOPED_TRACE(std::string(m.name) + ", every write from " + std::to_string(n) +
                             (action == write_plan::fail_from ? " writes nothing" : " writes half"));
                write_plan plan;
                plan.action = action;
                plan.target = n;
                plan.path = path;
                EXPECT_EQ(write_fault_movie(path, m, &plan, nullptr), -1);
                if (action == write_plan::fail_from) { // the file as it was at the failure
                    expect_valid_prefix(path, sent, true);
                    EXPECT_EQ(walk_avi(path, true).chunks.size(), whole);
                } else {
                    expect_readable_prefix(path, sent, kept);
                }
            }
            for (int again = n + 1; again < n + 8; ++again) {
                SCOPED_TRACE(std::string(m.name) + ", writes " + std::to_string(n) + " and " + std::to_string(again) +
                             " fail");
                write_plan plan;
                plan.action = write_plan::fail_twice;
                plan.target = n;
                plan.again = again;
                plan.path = path;
                EXPECT_EQ(write_fault_movie(path, m, &plan, nullptr), -1);
                expect_readable_prefix(path, sent, kept);
            }
        }
    }
}

// The process dies at its Nth low-level write, for every write of the close
// and those before it. The file is then the complete movie or an unclosed
// one, and FFmpeg reads it without error and finds only whole frames, in
// order.
TEST(writer_faults, killed_at_every_step_of_the_close)
{
    REQUIRE_TOOL("ffmpeg");
    for (const fault_movie &m : fault_movies) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        std::vector<bytes> sent;
        write_plan count;
        ASSERT_EQ(write_fault_movie(path, m, &count, &sent), 0) << m.name;
        std::vector<bytes> frames;
        for (size_t i = 0; i < sent.size(); i += m.audio != nullptr ? 2 : 1)
            frames.push_back(sent[i]);
        for (int n = 0; n <= count.seen; ++n) { // the last row is killed by nothing
            SCOPED_TRACE(std::string(m.name) + ", killed at write " + std::to_string(n));
            int status = in_child([&] {
                write_plan plan;
                plan.action = write_plan::kill;
                plan.target = n;
                return write_fault_movie(path, m, &plan, nullptr) == 0 ? 0 : 1;
            });
            EXPECT_EQ(n < count.seen, WIFSIGNALED(status));
            expect_valid_prefix(path, sent, true);
            scratch_dir packets;
            run_result probe = run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:v -c copy -f image2 " +
                                       shell_quote(packets / "p%04d.bin") + " 2>&1",
                                   true);
            EXPECT_EQ(probe.out, "") << "FFmpeg reported an error";
            for (int i = 1;; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "p%04d.bin", i);
                if (!file_exists(packets / name))
                    break;
                ASSERT_LE(size_t(i), frames.size());
                EXPECT_EQ(read_file(packets / name), frames[size_t(i - 1)]) << "packet " << i;
            }
        }
    }
}

} // namespace

namespace {

// The full-disk row on a real file system: a tmpfs of 8 MiB mounted in a
// scratch folder (which needs root), where another writer takes every byte
// that is freed once the disk is full. What the write gate does, before each
// low-level write: find out whether the previous append fell short (the
// first failure: the file then is kept in at_failure), and from then on fill
// the file system with the other file, so that a truncation gives nothing
// back to the movie.
struct full_disk_plan {
    std::string path;
    int other = -1;            // the other writer's file
    int64_t previous_end = -1; // where the previous append should have ended
    bool full = false;
    bytes at_failure;
};

void fill_up(int fd)
{
    static const uint8_t block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
}

int64_t full_disk_write(void *context, int64_t offset, size_t length)
{
    full_disk_plan &plan = *static_cast<full_disk_plan *>(context);
    struct stat st;
    if (!plan.full && plan.previous_end >= 0 && ::stat(plan.path.c_str(), &st) == 0 && st.st_size < plan.previous_end) {
        plan.full = true;
        plan.at_failure = read_file(plan.path);
    }
    if (plan.full)
        fill_up(plan.other);
    if (offset + int64_t(length) > plan.previous_end)
        plan.previous_end = offset + int64_t(length);
    return int64_t(length);
}

// The disk fills up while the movie is written, another writer holding 3 MiB
// of it and taking every byte freed afterwards. The movie keeps every chunk
// that was whole in the file at the first failure, less only those whose
// room its indexes took (one chunk more would not have fitted in the file as
// it was), and is a closed, valid movie; rivl_close says -1.
TEST(writer_faults, full_tmpfs_shared_with_another_writer)
{
    struct case_ {
        const char *name;
        const rivl_audio *audio;
        int64_t segment_size;
    };
    const case_ cases[] = {
        {"one segment", nullptr, DEFAULT_SEGMENT_SIZE},
        {"segments of 1 MiB with audio", &stereo16, 1 << 20},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_tmpfs disk("8m");
        if (!disk.mounted) {
            if (under_ci())
                FAIL() << "cannot mount a tmpfs (" << std::strerror(errno) << "), which CI must be able to";
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "; needs root)";
        }
        full_disk_plan plan;
        plan.path = disk.dir / "m.avi";
        plan.other = ::open((disk.dir / "other").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(plan.other, 0);
        bytes head(3 << 20, 0x55);
        ASSERT_EQ(::write(plan.other, head.data(), head.size()), ssize_t(head.size()));

        rivl_writer *w = rivl_open(plan.path.c_str(), 64, 64, "MJPG", 10, c.audio);
        ASSERT_NE(w, nullptr);
        w->segment_size = c.segment_size;
        write_gate_scope gate(
            [&plan](int64_t offset, size_t length) { return full_disk_write(&plan, offset, length); });
        std::vector<bytes> sent;
        for (int i = 0; i < 400; ++i) {
            bytes f = chunk_bytes(i, 20000 + 997 * (i % 5));
            rivl_add_frame(w, f.data(), int32_t(f.size()));
            sent.push_back(padded(f));
            if (c.audio != nullptr) {
                bytes a = chunk_bytes(i + 1000, 1764);
                rivl_add_audio(w, a.data(), int32_t(a.size()));
                sent.push_back(a);
            }
        }
        EXPECT_EQ(rivl_close(w), -1);
        ::close(plan.other);
        ASSERT_TRUE(plan.full) << "the disk never filled up";

        avi_file cut = walk_avi(plan.path);
        EXPECT_THAT(cut.errors, IsEmpty());
        scratch_dir elsewhere; // off the full disk
        const std::string snap = elsewhere / "at_failure.avi";
        write_file(snap, plan.at_failure);
        avi_file before = walk_avi(snap, true);
        EXPECT_THAT(before.errors, IsEmpty()) << "the file at the failure";
        const size_t whole = before.chunks.size();
        const size_t kept = cut.chunks.size();
        EXPECT_GT(kept, 100u);
        ASSERT_LE(kept, whole);
        ASSERT_LE(kept, sent.size());
        for (size_t i = 0; i < kept; ++i)
            ASSERT_EQ(cut.chunk_data(cut.chunks[i]), sent[i]) << "chunk " << i;
        if (kept < whole) { // the next chunk and its index entry would not have fitted
            const avi_chunk &next = before.chunks[kept];
            int64_t span = 8 + next.size + (next.size & 1);
            int64_t entry = cut.riffs.size() > 1 ? 8 : 16;
            EXPECT_GT(int64_t(cut.data.size()) + span + entry, int64_t(plan.at_failure.size()))
                << kept << " of " << whole << " whole chunks kept";
        }
    }
}

} // namespace

namespace {

// In a host program that has closed its standard streams, the movie still
// gets a descriptor of 3 or above, so that a stray print never lands in it.
TEST(writer_faults, descriptor_is_never_a_standard_stream)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    int status = in_child([&] {
        ::close(0);
        ::close(1);
        ::close(2);
        rivl_writer *w = rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr);
        if (w == nullptr)
            return 3;
        int fd = int(w->file.fd);
        const char stray[] = "stray print";
        (void)!::write(1, stray, sizeof stray); // lands nowhere, or in a file other than the movie
        bytes f = chunk_bytes(0, 8);
        rivl_add_frame(w, f.data(), 8);
        return rivl_close(w) == 0 && fd >= 3 ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the movie got a standard stream's descriptor";
    avi_file avi = walk_avi(path);
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.chunks.size(), 1u);
}

} // namespace

namespace {

// The output file's system calls, made to fail through their table.
int close_fails(int fd)
{
    ::close(fd);
    errno = EIO;
    return -1;
}

int truncate_fails(int, off_t)
{
    errno = EPERM;
    return -1;
}

int64_t limit_at_5000(int64_t offset, size_t)
{
    return std::max<int64_t>(0, 5000 - offset);
}

// A failed close or truncation is never passed over: a close that fails
// makes rivl_close say -1 with its reason; an existing file that cannot be
// emptied fails the open and stays as it was; a cut-back whose final cut
// fails still leaves a valid movie (the "JUNK" chunk covers the rest) and
// gives the first failure's reason.
TEST(writer_faults, system_calls_that_fail)
{
    struct case_ {
        const char *name;
        bool existing; // the file is there before the open
        rivlet::platform::syscall_table sys;
        write_gate gate;  // empty: none
        int open_reason;  // 0: the open succeeds
        int close_reason; // 0: the close succeeds
    };
    rivlet::platform::syscall_table close_failing = rivlet::platform::sys_default,
                                    truncate_failing = rivlet::platform::sys_default;
    close_failing.close = close_fails;
    truncate_failing.ftruncate = truncate_fails;
    const case_ cases[] = {
        {"close fails", false, close_failing, nullptr, 0, EIO},
        {"emptying the existing file fails", true, truncate_failing, nullptr, EPERM, 0},
        {"the cut-back's truncation fails", false, truncate_failing, limit_at_5000, 0, EIO},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir / "m.avi";
        const bytes old(5000, 0x21);
        if (c.existing)
            write_file(path, old);
        rivlet::platform::sys = c.sys;
        errno = 0;
        rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, nullptr);
        if (c.open_reason != 0) {
            rivlet::platform::sys = rivlet::platform::sys_default;
            EXPECT_EQ(w, nullptr);
            EXPECT_EQ(errno, c.open_reason);
            EXPECT_EQ(read_file(path), old) << "the file changed";
            continue;
        }
        ASSERT_NE(w, nullptr);
        if (c.gate) {
            set_write_gate(c.gate);
            rivlet::platform::sys.pwritev = gated_write;
        }
        for (int i = 0; i < 40; ++i) {
            bytes f = tiny_jpeg(i, 100);
            rivl_add_frame(w, f.data(), int32_t(f.size()));
        }
        errno = 0;
        int closed = rivl_close(w);
        int reason = errno;
        rivlet::platform::sys = rivlet::platform::sys_default;
        set_write_gate(nullptr);
        EXPECT_EQ(closed, c.close_reason != 0 ? -1 : 0);
        EXPECT_EQ(reason, c.close_reason) << std::strerror(reason);
        bytes data = read_file(path);
        ASSERT_GE(data.size(), 8u);
        size_t riff_end = 8 + (data[4] | data[5] << 8 | data[6] << 16 | size_t(data[7]) << 24);
        EXPECT_EQ(riff_end < data.size(), bool(c.gate)) << "the file was cut, or not cut";
        if (riff_end < data.size()) { // not cut: one "JUNK" chunk covers the rest
            ASSERT_GE(data.size(), riff_end + 8);
            EXPECT_EQ(std::string(data.begin() + long(riff_end), data.begin() + long(riff_end) + 4), "JUNK");
            size_t junk = data[riff_end + 4] | data[riff_end + 5] << 8 | data[riff_end + 6] << 16 |
                          size_t(data[riff_end + 7]) << 24;
            EXPECT_EQ(riff_end + 8 + junk, data.size());
            std::string movie = dir / "movie.avi";
            write_file(movie, bytes(data.begin(), data.begin() + long(riff_end)));
            avi_file avi = walk_avi(movie);
            EXPECT_THAT(avi.errors, IsEmpty());
            if (have_tool("ffprobe")) { // and the file as it is reads the same
                run_result probe = run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of "
                                       "csv=p=0 " +
                                       shell_quote(path) + " 2>&1");
                EXPECT_EQ(probe.out, std::to_string(avi.count("00dc")) + "\n") << "FFmpeg";
            }
            continue;
        }
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty());
        EXPECT_GT(avi.count("00dc"), 0);
    }
}

} // namespace
