// rivlet extract's round trip, the standard Huffman tables, the files it
// writes; rivlet check and info --json read by a real JSON parser; and the
// tool's refusals with their messages and statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "movie_test.h"
#include "readers.h"

namespace {

// Drives two command-line programs as separate processes and judges them by exit status, printed
// text and the files they leave. Movies are built in a scratch folder, mostly by stilvar from the
// sample frames, and some are then cut or patched byte by byte before rivlet reads them. Beside a
// few single tests, the cases are table rows: a row's function fills the folder and returns the
// arguments or paths, and one parameterized body per table runs rivlet and compares the result
// with the row. The row's function has to run first, since it makes the very files that the
// arguments name.
std::string stilvar(const std::vector<std::string> &args)
{
    // Standard error is joined to the output so that a failed run shows its reason. The status is
    // checked with EXPECT because an ASSERT returns without a value, which a function giving a
    // string cannot do.
    run_result r = run_program(STILVAR_PROGRAM, args, " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// The number is the one in the file's name, which need not be the frame's index: after --start 7,
// frame 0 is frame_path(folder, 7), that is folder/f00007.jpg. The format must stay in step with
// the f%05d.jpg patterns given to the programs. The folder comes without a closing slash.
std::string frame_path(const std::string &folder, int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "/f%05d.jpg", n);
    return folder + name;
}

// A closed stilvar movie of the sample frames.
std::string sample_movie(const scratch_dir &dir, const std::string &name = "movie.avi")
{
    // The last argument is the rate, so the 50 sample frames at 10 a second make the 5 seconds
    // that the expected texts below speak of.
    stilvar({dir / name, std::string(RIVLET_SAMPLE_FRAMES) + "/frame%03d.jpg", "10"});
    return dir / name;
}

// The movie must hold the JPEG files unchanged for this to pass, since the comparison is of whole
// files byte by byte and not of decoded pictures.
TEST(rivlet_extract, gives_a_stilvar_movie_its_input_files_back)
{
    scratch_dir dir;
    std::vector<std::string> inputs = sample_frames();
    stilvar({dir / "movie.avi", std::string(RIVLET_SAMPLE_FRAMES) + "/frame%03d.jpg", "10"});
    run(std::string("mkdir ") + shell_quote(dir / "out"));
    run_result r = run_tool({"extract", dir / "movie.avi", dir / "out/f%05d.jpg"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Wrote 50 frames"), std::string::npos) << r.out;
    // The ASSERT ends the test at the first frame that differs, so one shift in the numbering does
    // not print up to 50 pairs of files.
    for (size_t i = 0; i < inputs.size(); ++i)
        ASSERT_EQ(read_file(frame_path(dir / "out", int(i))), read_file(inputs[i])) << "frame " << i;
    // Numbering starts at 0, so 50 frames end at f00049.jpg and a file numbered 50 would be one
    // too many.
    EXPECT_FALSE(file_exists(frame_path(dir / "out", 50)));
}

// A held frame still uses up its number. With --start 7, movie frames 0 and 1 become files 7 and
// 8, the held frames 2 and 3 leave 9 and 10 free, and frame 4 lands in file 11.
TEST(rivlet_extract, numbers_from_start_and_writes_no_file_for_a_held_frame)
{
    scratch_dir dir;
    std::vector<std::string> inputs = sample_frames();
    run("mkdir " + shell_quote(dir / "in") + " " + shell_quote(dir / "out"));
    for (int i : {0, 1, 4}) // 2 and 3 are held as empty frames
        write_file(frame_path(dir / "in", i), read_file(inputs[size_t(i)]));
    // The pattern finds no files for 2 and 3, and --gaps hold has the movie keep their places with
    // empty frames instead of closing up the numbers.
    stilvar({"--gaps", "hold", dir / "movie.avi", dir / "in/f%05d.jpg", "10"});
    run_result r = run_tool({"extract", "--start", "7", dir / "movie.avi", dir / "out/f%05d.jpg"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Frames " + frame_path(dir / "out", 9) + " to " + frame_path(dir / "out", 10) +
                         " are empty (held frames); no files written"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(frame_path(dir / "out", 7)), read_file(inputs[0]));
    EXPECT_EQ(read_file(frame_path(dir / "out", 8)), read_file(inputs[1]));
    EXPECT_FALSE(file_exists(frame_path(dir / "out", 9)));
    EXPECT_FALSE(file_exists(frame_path(dir / "out", 10)));
    EXPECT_EQ(read_file(frame_path(dir / "out", 11)), read_file(inputs[4]));
}

TEST(rivlet_extract, an_existing_file_stops_it_before_any_is_written_unless_forced)
{
    scratch_dir dir;
    stilvar({dir / "movie.avi", std::string(RIVLET_SAMPLE_FRAMES) + "/frame%03d.jpg", "10"});
    // The file in the way stands at the fourth name, not the first. A tool that looked at each
    // name only when about to write it would already have left f00000.jpg to f00002.jpg, which the
    // check for f00000.jpg below would catch.
    write_file(dir / "f00003.jpg", {'k', 'e', 'e', 'p'});
    run_result r = run_tool({"extract", dir / "movie.avi", dir / "f%05d.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "rivlet: " + dir / "f00003.jpg" + " exists; --force replaces it\n");
    EXPECT_FALSE(file_exists(dir / "f00000.jpg"));
    EXPECT_EQ(read_file(dir / "f00003.jpg"), (bytes{'k', 'e', 'e', 'p'}));
    // The same command with --force added, so the option alone accounts for the different outcome.
    r = run_tool({"extract", "--force", dir / "movie.avi", dir / "f%05d.jpg"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "f00003.jpg"), read_file(sample_frames()[3]));
}

// A JPEG file without its DHT segments, as Motion-JPEG cameras send frames.
bytes without_huffman_tables(const bytes &jpeg)
{
    // The two bytes of the start-of-image marker have no length field, so they are copied before
    // the walk over the segments begins. The input must hold at least these two bytes.
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    size_t at = 2;
    // Walks the header segments and stops at the start of scan (0xDA), because coded picture data
    // follows it and is not divided into segments with lengths.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        // The length is big-endian and counts its own two bytes but not the two of the marker.
        // Bytes 00 10 give 16, so the segment takes 18 bytes in the file and the walk moves on by
        // 2 + 16.
        size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (jpeg[at + 1] != 0xC4)
            out.insert(out.end(), jpeg.begin() + int64_t(at), jpeg.begin() + int64_t(at + 2 + length));
        at += 2 + length;
    }
    // From the scan marker on, all is copied as it stands, so the picture data is the same as in
    // the source file.
    out.insert(out.end(), jpeg.begin() + int64_t(at), jpeg.end());
    return out;
}

TEST(rivlet_extract, puts_the_standard_tables_into_frames_without_them)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("djpeg");
    scratch_dir dir;
    run("mkdir " + shell_quote(dir / "in"));
    // Frames coded with the standard tables, then stripped of them.
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc=size=96x64:rate=10 -frames:v 3 -c:v mjpeg -huffman default "
                  "-pix_fmt yuvj420p " +
                  shell_quote(dir / "t%05d.jpg"))
                  .status,
              0);
    // ffmpeg numbers its files from 1 while the movie's frames count from 0, hence i for the t
    // files and i - 1 for the f files.
    for (int i = 1; i <= 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "t%05d.jpg", i);
        bytes stripped = without_huffman_tables(read_file(dir / name));
        const uint8_t dht[] = {0xFF, 0xC4};
        // Makes sure that the input really lacks tables, or the test would pass without trying
        // anything. Coded picture data cannot give a false match, since JPEG follows an FF byte of
        // data with 00.
        ASSERT_EQ(std::search(stripped.begin(), stripped.end(), std::begin(dht), std::end(dht)), stripped.end());
        write_file(frame_path(dir / "in", i - 1), stripped);
    }
    stilvar({dir / "movie.avi", dir / "in/f%05d.jpg", "10"});
    run_result r = run_tool({"extract", dir / "movie.avi", dir / "f%05d.jpg"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("3 frames carried no Huffman tables; the standard tables were put before their first scan"),
              std::string::npos)
        << r.out;
    for (int i = 1; i <= 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "t%05d.jpg", i);
        // The extracted files go into the scratch folder itself, beside ffmpeg's t files, while
        // the stripped inputs keep the same f names in the folder in.
        bytes out = read_file(frame_path(dir.path, i - 1));
        // The tables stand before the first scan.
        const uint8_t dht[] = {0xFF, 0xC4}, sos[] = {0xFF, 0xDA};
        auto tables = std::search(out.begin(), out.end(), std::begin(dht), std::end(dht));
        auto scan = std::search(out.begin(), out.end(), std::begin(sos), std::end(sos));
        // A search that finds nothing gives the end of the data, so a file without tables fails
        // here too: the end is not less than the place of the scan.
        EXPECT_LT(tables, scan);
        // libjpeg-turbo guesses the tables for the stripped frame: the same pixels.
        run_result original = run("djpeg -pnm " + shell_quote(dir / name));
        // Pixels are compared and not files, because the tables put back may stand in another
        // place or be split into other segments than ffmpeg's were.
        run_result extracted = run("djpeg -pnm " + shell_quote(frame_path(dir.path, i - 1)));
        ASSERT_EQ(extracted.status, 0);
        // EXPECT_TRUE over a comparison keeps a failure from printing two whole pictures of raw
        // bytes, as EXPECT_EQ would.
        EXPECT_TRUE(original.out == extracted.out) << "frame " << i - 1 << " decodes to other pixels";
    }
}

// Overwrites four bytes in place, so the file keeps its size and offsets found earlier stay valid.
// The bytes are copied by count and not as a string, which lets a value such as "\0\0\0\0"
// through. All four must lie inside the file.
void patch(const std::string &path, size_t offset, const char *bytes4)
{
    bytes b = read_file(path);
    std::memcpy(b.data() + offset, bytes4, 4);
    write_file(path, b);
}

// Gives the offset of the first match, or the size of the file when there is none, which is no
// offset that patch can take. The text ends at its first zero byte.
size_t find_text(const std::string &path, const char *text)
{
    bytes b = read_file(path);
    auto at = std::search(b.begin(), b.end(), text, text + std::strlen(text));
    return size_t(at - b.begin());
}

// A row carries the function that makes its input and not a finished path, because the scratch
// folder exists only once the test for that row runs.
struct refusal_row {
    const char *name;
    // Makes the input in dir and gives the arguments; {DIR} in the expected
    // text stands for dir.
    std::function<std::vector<std::string>(const scratch_dir &dir)> make;
    const char *expected; // the whole output: on standard output after a success, else on standard error
    // 0 stands for the one row that is no refusal, the whole movie: there is nothing to repair and
    // still no file is written. The others give 1.
    int status;
};

// Each line as a diagnostic on standard error.
std::string diagnostics(const std::string &text)
{
    std::string out;
    // Each round takes one line with its newline, so "a\nb\n" becomes "rivlet: a\nrivlet: b\n".
    // Text after the last newline is dropped, which is why the expected texts all end in one.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out += "rivlet: " + text.substr(at, end + 1 - at);
    return out;
}

// Replaces every {DIR}, five characters long, as some messages name two files. The search starts
// again from the front after each replacement, so the folder's own path must not contain {DIR}.
std::string expand(const std::string &text, const scratch_dir &dir)
{
    std::string out = text;
    for (size_t at; (at = out.find("{DIR}")) != std::string::npos;)
        out.replace(at, 5, dir.path);
    return out;
}

const refusal_row REFUSALS[] = {
    {"not_a_riff_file",
     [](const scratch_dir &d) {
         write_file(d / "text.avi", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'});
         return std::vector<std::string>{"repair", d / "text.avi", d / "fixed.avi"};
     },
     "{DIR}/text.avi is not an AVI movie: it is no RIFF file\n", 1},
    {"a_wave_file",
     [](const scratch_dir &d) {
         // The smallest complete RIFF file: the little-endian size 4 covers just the type WAVE. It
         // passes as RIFF, so the refusal has to come from the type.
         write_file(d / "sound.avi", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
         return std::vector<std::string>{"info", d / "sound.avi"};
     },
     "{DIR}/sound.avi is not an AVI movie: it is a RIFF file of type 'WAVE', not AVI\n", 1},
    {"an_mp4_movie",
     [](const scratch_dir &d) {
         // The box length of 0x18 promises 24 bytes but 16 are written, so the kind of file has to
         // be told from its start alone.
         write_file(d / "clip.avi", {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0});
         return std::vector<std::string>{"info", d / "clip.avi"};
     },
     "{DIR}/clip.avi is not an AVI movie: it is an MP4 movie (.mp4)\n", 1},
    {"a_matroska_movie",
     [](const scratch_dir &d) {
         write_file(d / "clip.avi", {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 1, 0x42, 0xF7, 0x81});
         return std::vector<std::string>{"extract", d / "clip.avi", d / "f%05d.jpg"};
     },
     "{DIR}/clip.avi is not an AVI movie: it is a Matroska movie (.mkv, .webm)\n", 1},
    {"an_empty_file",
     [](const scratch_dir &d) {
         write_file(d / "empty.avi", {});
         return std::vector<std::string>{"extract", d / "empty.avi", d / "f%05d.jpg"};
     },
     "{DIR}/empty.avi is not an AVI movie: it is empty\n", 1},
    {"a_missing_file",
     [](const scratch_dir &d) {
         return std::vector<std::string>{"repair", d / "none.avi", d / "fixed.avi"};
     },
     "Cannot open {DIR}/none.avi: No such file or directory\n", 1},
    {"a_folder",
     [](const scratch_dir &d) {
         return std::vector<std::string>{"info", d.path};
     },
     "Cannot open {DIR}: Is a directory\n", 1},
    {"another_codec",
     [](const scratch_dir &d) {
         run("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 5 -c:v mpeg4 " +
             shell_quote(d / "mpeg4.avi"));
         return std::vector<std::string>{"repair", d / "mpeg4.avi", d / "fixed.avi"};
     },
     "{DIR}/mpeg4.avi is FMP4 video, not Motion-JPEG (MJPG); only Motion-JPEG movies are read\n", 1},
    {"an_existing_output",
     [](const scratch_dir &d) {
         std::string movie = sample_movie(d);
         bytes b = read_file(movie);
         // Half a movie needs repair, so the refusal comes from the existing output. With a whole
         // movie the answer could be that there is nothing to repair.
         b.resize(b.size() / 2);
         write_file(d / "cut.avi", b);
         write_file(d / "fixed.avi", {'k', 'e', 'e', 'p'});
         return std::vector<std::string>{"repair", d / "cut.avi", d / "fixed.avi"};
     },
     "{DIR}/fixed.avi exists; --force replaces it\n", 1},
    {"the_output_is_the_input",
     [](const scratch_dir &d) {
         sample_movie(d);
         // The added ./ spells the path differently for the same file, so comparing the two names
         // as text would not notice that the output is the input.
         return std::vector<std::string>{"repair", d / "movie.avi", d / "./movie.avi"};
     },
     "{DIR}/./movie.avi is the movie being repaired; repair it in place with --in-place\n", 1},
    {"a_whole_movie",
     [](const scratch_dir &d) {
         sample_movie(d);
         return std::vector<std::string>{"repair", d / "movie.avi", d / "fixed.avi"};
     },
     "{DIR}/movie.avi is whole: 50 frames, 5 seconds; {DIR}/fixed.avi is not written\n", 0},
    {"a_header_without_a_rate",
     [](const scratch_dir &d) {
         std::string movie = sample_movie(d);
         bytes b = read_file(movie);
         b.resize(b.size() / 2);
         write_file(d / "cut.avi", b);
         // Past the name and size of the chunk, 8 bytes, dwRate lies 24 bytes into the stream
         // header. The header stands near the front of the file and so is still there after the
         // cut.
         patch(d / "cut.avi", find_text(d / "cut.avi", "strh") + 8 + 24, "\0\0\0\0"); // dwRate
         return std::vector<std::string>{"repair", d / "cut.avi", d / "fixed.avi"};
     },
     "The header of {DIR}/cut.avi gives no frame rate; give it after {DIR}/fixed.avi, such as 25 or 30000/1001\n", 1},
    {"a_pattern_without_a_conversion",
     [](const scratch_dir &d) {
         sample_movie(d);
         // Without a conversion all frames would share one name. The expected text has two lines,
         // and diagnostics puts the prefix before both.
         return std::vector<std::string>{"extract", d / "movie.avi", d / "frame.jpg"};
     },
     "Illegal filename pattern\nthe pattern needs a conversion for the frame number, such as %05d\n", 1},
    {"a_pattern_with_a_string_conversion",
     [](const scratch_dir &d) {
         sample_movie(d);
         return std::vector<std::string>{"extract", d / "movie.avi", d / "f%s%d.jpg"};
     },
     "Illegal filename pattern\na pattern may hold one conversion of a whole number, such as %d or %05d, and %% "
     "for a percent sign\n",
     1},
};

// GoogleTest finds this overload through the namespace of the row's type. Without it a failing
// test would show the row as a dump of raw bytes.
void PrintTo(const refusal_row &row, std::ostream *out)
{
    *out << row.name;
}

class refusal : public ::testing::TestWithParam<refusal_row> {};

TEST_P(refusal, says_why_and_writes_nothing)
{
    const refusal_row &row = GetParam();
    // The check goes by the row's name, so renaming the row or adding another that runs ffmpeg
    // means changing this line as well.
    if (std::strcmp(row.name, "another_codec") == 0)
        REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::vector<std::string> args = row.make(dir);
    // Taken after the row has made its files, since a row may itself have put fixed.avi there.
    // That file must then keep its bytes, and in the other rows it must still be absent.
    bytes fixed_before = file_exists(dir / "fixed.avi") ? read_file(dir / "fixed.avi") : bytes{};
    bool fixed_existed = file_exists(dir / "fixed.avi");
    streams_result r = run_tool_apart(args);
    std::string expected = expand(row.expected, dir);
    // The two streams are compared apart and in full: one holds the whole message and the other
    // must be empty, so a diagnostic on the wrong stream fails.
    EXPECT_EQ(r.out, row.status == 0 ? expected : "");
    EXPECT_EQ(r.err, row.status == 0 ? "" : diagnostics(expected));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(file_exists(dir / "fixed.avi"), fixed_existed);
    if (fixed_existed) {
        EXPECT_EQ(read_file(dir / "fixed.avi"), fixed_before);
    }
    EXPECT_FALSE(file_exists(dir / "f00000.jpg"));
}

// The row's name becomes part of the test's name, so it must be unique in its table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(rows, refusal, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<refusal_row> &info) { return info.param.name; });

// What an extract leaves in the folder: the files it writes and the ones it
// must leave alone.
struct extract_row {
    const char *name;
    // Makes the movie and what lies in dir; gives the arguments.
    std::function<std::vector<std::string>(const scratch_dir &dir)> make;
    int status;
    // Only this much of the output is compared, so a row can leave out what follows, such as the
    // last file's name after "to ".
    const char *message; // the start of standard output and error together; {DIR} stands for dir
    std::function<void(const scratch_dir &dir)> check;
};

// The mask can be read only by setting it, so it is set to a passing value and put back at once.
mode_t current_umask()
{
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

const extract_row EXTRACTS[] = {
    // The folders of the pattern are made, as mkdir -p makes them.
    {"into_new_folders",
     [](const scratch_dir &d) {
         return std::vector<std::string>{"extract", sample_movie(d), d / "frames/deeper/f%05d.jpg"};
     },
     0, "Wrote 50 frames, {DIR}/frames/deeper/f00000.jpg to ",
     [](const scratch_dir &d) {
         EXPECT_EQ(read_file(frame_path(d / "frames/deeper", 49)), read_file(sample_frames()[49]));
         struct stat st;
         ASSERT_EQ(::stat((d / "frames").c_str(), &st), 0);
         // The mask 07777 drops the file type and keeps the permission bits. With a umask of 022
         // the folder must have 0755.
         EXPECT_EQ(st.st_mode & 07777, 0777 & ~current_umask());
     }},
    // A frame's name that is the movie itself stops it before anything is
    // written, --force or not.
    {"onto_its_own_movie",
     [](const scratch_dir &d) {
         sample_movie(d, "f0.avi");
         // The pattern f%d.avi gives frame 0 the name f0.avi, which is the movie itself.
         return std::vector<std::string>{"extract", "--force", d / "f0.avi", d / "f%d.avi"};
     },
     1, "rivlet: {DIR}/f0.avi is the movie being extracted; no file written\n",
     [](const scratch_dir &d) {
         scratch_dir other;
         // The movie is compared with one made afresh in another folder, as its own file is the
         // one at risk. This relies on stilvar writing the same bytes for the same frames.
         EXPECT_EQ(read_file(d / "f0.avi"), read_file(sample_movie(other)));
         EXPECT_FALSE(file_exists(d / "f1.avi"));
     }},
    // --force replaces a symbolic link; the file it points to, out of the
    // folder, is left as it was.
    {"over_a_symbolic_link",
     [](const scratch_dir &d) {
         write_file(d / "outside.jpg", {'k', 'e', 'e', 'p'});
         run("mkdir " + shell_quote(d / "out"));
         EXPECT_EQ(::symlink((d / "outside.jpg").c_str(), frame_path(d / "out", 3).c_str()), 0);
         return std::vector<std::string>{"extract", "--force", sample_movie(d), d / "out/f%05d.jpg"};
     },
     0, "Wrote 50 frames",
     [](const scratch_dir &d) {
         EXPECT_EQ(read_file(d / "outside.jpg"), (bytes{'k', 'e', 'e', 'p'}));
         struct stat st;
         // lstat looks at the name itself. stat would follow a link left in place and report the
         // regular file behind it, hiding the failure.
         ASSERT_EQ(::lstat(frame_path(d / "out", 3).c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(read_file(frame_path(d / "out", 3)), read_file(sample_frames()[3]));
     }},
    // A write that fails (past the file size limit) leaves no part of a frame.
    {"that_fails_to_write",
     [](const scratch_dir &d) {
         sample_movie(d);
         run("mkdir " + shell_quote(d / "out"));
         // An empty list tells the test body to run its own shell command with the file size
         // limit. The movie is made here, before that limit applies.
         return std::vector<std::string>{};
     },
     1, "rivlet: Cannot write {DIR}/out/f00000.jpg: File too large\n",
     [](const scratch_dir &d) {
         size_t files = 0;
         // Everything in the folder counts, whatever its name, so a temporary file left behind
         // fails the test as much as half a frame.
         for (const auto &entry : std::filesystem::directory_iterator(d / "out"))
             files += 1, ADD_FAILURE() << entry.path() << " is left";
         EXPECT_EQ(files, 0u);
     }},
};

void PrintTo(const extract_row &row, std::ostream *out)
{
    *out << row.name;
}

class extract_files : public ::testing::TestWithParam<extract_row> {};

TEST_P(extract_files, leaves_what_it_should)
{
    const extract_row &row = GetParam();
    scratch_dir dir;
    std::vector<std::string> args = row.make(dir);
    run_result r;
    // A process past its file size limit is killed by XFSZ unless the signal is ignored. An
    // ignored signal stays ignored in the program the shell starts, so the write fails with "File
    // too large" and the tool can report it. The limit holds for that shell and its children, not
    // for the tests.
    if (args.empty()) // the failing write: files of a few KiB at most, the signal ignored
        r = run("trap '' XFSZ; ulimit -f 4; " + shell_quote(RIVLET_TOOL_PROGRAM) + " extract " +
                    shell_quote(dir / "movie.avi") + " " + shell_quote(dir / "out/f%05d.jpg"),
                true);
    else
        r = run_tool(args);
    EXPECT_EQ(r.status, row.status) << r.out;
    std::string message = row.message;
    for (size_t at; (at = message.find("{DIR}")) != std::string::npos;)
        message.replace(at, 5, dir.path);
    EXPECT_EQ(r.out.substr(0, message.size()), message) << r.out;
    row.check(dir);
}

INSTANTIATE_TEST_SUITE_P(rows, extract_files, ::testing::ValuesIn(EXTRACTS),
                         [](const ::testing::TestParamInfo<extract_row> &info) { return info.param.name; });

// Python's json module over the lines of text: each must be one JSON object
// (the whole text valid UTF-8); prints the expression over the objects
// (objs, and o the first; names in sys.argv[2:]) as Python's repr.
std::string python_json(const scratch_dir &dir, const std::string &text, const std::string &expression,
                        const std::vector<std::string> &names = {})
{
    // The expression is pasted into the source and may use os, sys, objs and o. Decoding is
    // strict, so bytes that are not UTF-8 end the script with an error, and the status check below
    // reports it.
    std::string program = "import json, os, sys\n"
                          "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
                          "objs = [json.loads(line) for line in text.splitlines()]\n"
                          "assert all(isinstance(x, dict) for x in objs), objs\n"
                          "o = objs[0] if objs else None\n"
                          "print(repr(" +
                          expression + "))\n";
    // Script and JSON travel as files, which spares them the shell's quoting whatever characters
    // they hold.
    write_file(dir / "read_objects.py", bytes(program.begin(), program.end()));
    write_file(dir / "json.txt", bytes(text.begin(), text.end()));
    std::string command = shell_quote(python_program()) + " " + shell_quote(dir / "read_objects.py") + " " +
                          shell_quote(dir / "json.txt");
    // sys.argv[0] is the script and sys.argv[1] the JSON file, so the first name is sys.argv[2].
    for (const std::string &name : names)
        command += " " + shell_quote(name);
    run_result r = run(command, true);
    EXPECT_EQ(r.status, 0) << r.out << "\nof:\n" << text;
    if (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// Leaves two files in the folder, the whole movie.avi and cut.avi, and the row whole_and_cut uses
// both. The cut falls inside the 25th frame, so 24 are complete, and it takes away the index at
// the end.
std::string cut_in_half(const scratch_dir &dir)
{
    bytes b = read_file(sample_movie(dir));
    b.resize(b.size() / 2);
    write_file(dir / "cut.avi", b);
    return dir / "cut.avi";
}

std::string ffmpeg_movie(const scratch_dir &dir, const std::string &more = "")
{
    run("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 " + more + " -frames:v 5 -c:v mjpeg -y " +
        shell_quote(dir / "ffmpeg.avi"));
    return dir / "ffmpeg.avi";
}

struct check_row {
    const char *name;
    std::function<std::vector<std::string>(const scratch_dir &dir)> movies;
    // 0 when all the movies are whole, 1 when one is damaged, 2 when one cannot be read as a
    // movie. The highest of them wins.
    int status;
    const char *json;  // what Python reads of each object: whole, frames
    // Compared with the line of the first movie alone, and null where the text is not compared.
    const char *words; // the start of each line without --json, after "NAME: "
};

const check_row CHECKS[] = {
    {"ours", [](const scratch_dir &d) { return std::vector<std::string>{sample_movie(d)}; }, 0, "[(True, 50)]",
     "whole (50 frames, 5 seconds)"},
    {"ffmpegs", [](const scratch_dir &d) { return std::vector<std::string>{ffmpeg_movie(d)}; }, 0, "[(True, 5)]",
     "whole (5 frames, 0.50 seconds)"},
    {"cut_short", [](const scratch_dir &d) { return std::vector<std::string>{cut_in_half(d)}; }, 1, "[(False, 24)]",
     "damaged (24 frames, 2.40 seconds); a repair would leave out the torn last frame, write the missing index"},
    // Closed and indexed, but the header counts 60 frames: a repair would set it.
    {"a_header_counting_more_frames",
     [](const scratch_dir &d) {
         std::string movie = sample_movie(d);
         // 0x3c is 60 with the low byte first, against the 50 frames in the file. dwLength lies 32
         // bytes into the stream header, after 8 bytes of chunk name and size.
         patch(movie, find_text(movie, "strh") + 8 + 32, "\x3c\0\0\0"); // dwLength
         return std::vector<std::string>{movie};
     },
     1, "[(False, 50)]",
     "damaged (50 frames, 5 seconds); a repair would set the header's frame count to 50 (it says 60)"},
    // An index entry that names another place than its chunk's.
    {"an_index_that_disagrees",
     [](const scratch_dir &d) {
         std::string movie = sample_movie(d);
         // Index entries take 16 bytes and the offset is at byte 8 of an entry, so frame 3's is 8
         // + 48 + 8 = 64 bytes past the start of idx1. An offset of 4 cannot be right for it, as
         // three frames come before.
         patch(movie, find_text(movie, "idx1") + 8 + 16 * 3 + 8, "\x04\0\0\0"); // dwChunkOffset of frame 3
         return std::vector<std::string>{movie};
     },
     1, "[(False, 50)]", "damaged (50 frames, 5 seconds); a repair would write the index anew"},
    {"not_a_movie",
     [](const scratch_dir &d) {
         write_file(d / "sound.avi", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
         return std::vector<std::string>{d / "sound.avi"};
     },
     2, "[(False, 0)]", nullptr},
    {"a_text_file",
     [](const scratch_dir &d) {
         write_file(d / "notes.txt", {'h', 'i', '\n'});
         return std::vector<std::string>{d / "notes.txt"};
     },
     2, "[(False, 0)]", nullptr},
    // The worst of the movies gives the status, whatever their order.
    {"whole_and_cut",
     [](const scratch_dir &d) {
         // The damaged movie comes first and the whole one after it, so a status taken from the
         // last movie would be 0. The next row does the same with a missing file before a damaged
         // one.
         return std::vector<std::string>{cut_in_half(d), d / "movie.avi"};
     },
     1, "[(False, 24), (True, 50)]", nullptr},
    {"cut_and_missing",
     [](const scratch_dir &d) {
         return std::vector<std::string>{d / "nosuch.avi", cut_in_half(d)};
     },
     2, "[(False, 0), (False, 24)]", nullptr},
};

void PrintTo(const check_row &row, std::ostream *out)
{
    *out << row.name;
}

class check : public ::testing::TestWithParam<check_row> {};

TEST_P(check, gives_the_status_and_a_line_a_movie)
{
    const check_row &row = GetParam();
    if (std::strcmp(row.name, "ffmpegs") == 0)
        REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    std::vector<std::string> movies = row.movies(dir);
    std::vector<std::string> args = {"check", "--json"};
    args.insert(args.end(), movies.begin(), movies.end());
    streams_result r = run_tool_apart(args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_EQ(python_json(dir, r.out, "[(x['whole'], x['frames']) for x in objs]"), row.json);
    // Gives True when the names match in order and otherwise the names that were read, so a
    // failure shows them in place of a bare False.
    EXPECT_EQ(python_json(dir, r.out, "[x['name'] for x in objs] == sys.argv[2:] or [x['name'] for x in objs]", movies),
              "True")
        << r.out;
    // Standard error must hold something exactly when the status is 2. A damaged movie is a result
    // and is reported on standard output alone.
    EXPECT_EQ(r.err.empty(), row.status < 2) << r.err;

    // Removes --json, the second argument, and runs the same movies again: the form of the output
    // must not change the status.
    args.erase(args.begin() + 1);
    streams_result text = run_tool_apart(args);
    EXPECT_EQ(text.status, row.status);
    if (row.words != nullptr) {
        std::string line = movies[0] + ": " + row.words;
        EXPECT_EQ(text.out.substr(0, line.size()), line) << text.out;
    }
}

INSTANTIATE_TEST_SUITE_P(rows, check, ::testing::ValuesIn(CHECKS),
                         [](const ::testing::TestParamInfo<check_row> &info) { return info.param.name; });

struct info_json_row {
    const char *name;
    std::function<std::string(const scratch_dir &dir)> movie;
    // May use sys.argv[2] as well, the path of the movie, as the rows on file size and sound show
    // by reading past the first stream or the object.
    const char *expression; // over o, the object
    const char *expected;   // its repr
};

const info_json_row INFO_JSONS[] = {
    {"ours", [](const scratch_dir &d) { return sample_movie(d); },
     "[(s['type'], s['codec'], s['frames'], s['rate'], s['width'], s['height'], s['seconds']) for s in o['streams']]",
     "[('video', 'MJPG', 50, '10/1', 320, 240, 5.0)]"},
    {"ours_whole", [](const scratch_dir &d) { return sample_movie(d); },
     "(o['segments'], o['index'], o['whole'], o['skipped'], o['bytes'] == os.path.getsize(sys.argv[2]))",
     "(1, {'kind': 'idx1', 'state': 'agrees'}, True, [], True)"},
    {"cut_short", [](const scratch_dir &d) { return cut_in_half(d); },
     "(o['streams'][0]['frames'], o['index'], o['whole'], len(o['skipped']))",
     "(24, {'kind': 'none', 'state': 'missing'}, False, 2)"},
    {"ffmpegs_with_sound",
     [](const scratch_dir &d) {
         return ffmpeg_movie(d, "-f lavfi -i sine=frequency=440:sample_rate=8000 -c:a pcm_s16le -shortest");
     },
     "[(s['type'], s['codec'], s['rate']) for s in o['streams']] + [(o['streams'][1]['channels'], "
     "o['streams'][1]['bits'], o['streams'][1]['samples_per_second'], o['streams'][1]['format'])]",
     "[('video', 'MJPG', '10/1'), ('audio', 'PCM', '8000/1'), (1, 16, 8000, 1)]"},
    // A name of quotes, a backslash, control bytes and bytes of no UTF-8 (a
    // stray byte, an overlong form, a surrogate), each such byte as U+FFFD.
    {"a_name_to_escape",
     [](const scratch_dir &d) {
         // The bytes of no UTF-8 are replaced one by one: ff gives one U+FFFD, c0 af two and ed a0
         // 80 three. The pair c3 a9 is valid and stays é, so the expected name has one replacement
         // before it and five after.
         std::string name = d / "a\"b\\c\nd\x01\x7f\xff\xc3\xa9\xc0\xaf\xed\xa0\x80.avi";
         scratch_dir other;
         // The movie is made in another folder under a plain name and then copied, so the odd name
         // is tried on rivlet and not on stilvar.
         write_file(name, read_file(sample_movie(other)));
         return name;
     },
     "os.path.basename(o['name']) == 'a\"b\\\\c\\nd\\x01\\x7f\\ufffd\\u00e9\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd.avi'",
     "True"},
};

void PrintTo(const info_json_row &row, std::ostream *out)
{
    *out << row.name;
}

class info_json : public ::testing::TestWithParam<info_json_row> {};

TEST_P(info_json, is_one_object_of_the_movie)
{
    const info_json_row &row = GetParam();
    // Any row whose name starts with ffmpegs asks for ffmpeg, so a new row that uses it needs that
    // beginning.
    if (std::strncmp(row.name, "ffmpegs", 7) == 0)
        REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    std::string movie = row.movie(dir);
    streams_result r = run_tool_apart({"info", "--json", movie});
    ASSERT_EQ(r.status, 0) << r.err;
    // One newline in all means that the object stays on one line, which also requires the newline
    // inside the odd name to be escaped.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(python_json(dir, r.out, row.expression, {movie}), row.expected) << r.out;
}

INSTANTIATE_TEST_SUITE_P(rows, info_json, ::testing::ValuesIn(INFO_JSONS),
                         [](const ::testing::TestParamInfo<info_json_row> &info) { return info.param.name; });

TEST(rivlet_repair, takes_mjpg_in_any_case_and_the_rate_argument_where_the_header_has_none)
{
    scratch_dir dir;
    std::string movie = sample_movie(dir);
    bytes b = read_file(movie);
    b.resize(b.size() / 2);
    write_file(dir / "cut.avi", b);
    // The offset is found once and used for two patches, which works because patch never moves
    // bytes.
    size_t strh = find_text(dir / "cut.avi", "strh");
    patch(dir / "cut.avi", strh + 8 + 4, "mjpg");                                // fccHandler
    // The codec is named in two places, the stream header and the format chunk, and they get
    // different spellings so that both are read without regard to case. biCompression lies 16
    // bytes into the format.
    patch(dir / "cut.avi", find_text(dir / "cut.avi", "strf") + 8 + 16, "Mjpg"); // biCompression
    patch(dir / "cut.avi", strh + 8 + 24, "\0\0\0\0");                           // dwRate: none
    // A rate of a camera's microseconds, kept exact (no float's nearest fraction).
    run_result r = run_tool({"repair", dir / "cut.avi", dir / "fixed.avi", "1000000/33367"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Compares the text up to the first comma. The 25 are the 24 complete frames and the one that
    // the cut went through.
    EXPECT_EQ(r.out.substr(0, r.out.find(',')), "Kept 24 of 25 frames (the last one is torn)") << r.out;
    // ffprobe is asked as a second reader where it is installed. Without it the test still checks
    // the status and the message.
    if (have_tool("ffprobe")) {
        EXPECT_EQ(ffprobe_video(dir / "fixed.avi"), "mjpeg 320x240 1000000/33367 packets=24");
    }
}

TEST(rivlet_tool, help_and_version)
{
    run_result r = run_tool({"--help"});
    EXPECT_EQ(r.status, 0);
    // A find that gives 0 means that the output begins with this text, so what follows can change
    // without touching the test.
    EXPECT_EQ(r.out.find("Usage: rivlet info MOVIE.avi\n"), 0u) << r.out;
    r = run_tool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("rivlet 1.0.0"), 0u) << r.out;
    // An unknown command is wrong use and gives 2 with the usage text, unlike the refusals above,
    // which give 1.
    r = run_tool({"cut"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.find("rivlet: Unknown command cut\nUsage:"), 0u) << r.out;
}

} // namespace
