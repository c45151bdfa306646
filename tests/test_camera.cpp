// stilvar recording a camera on the loopback: a small server
// (camera_server.py) answers each connection as a row's script says, and
// logs each image it sends whole. The movie must hold the images sent, in
// order, none left out but torn ones; drops are lines and are got over;
// the password shows nowhere. Each run has an alarm of 60 s, so a row
// that would hang fails as a run ended by SIGALRM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "riff_walker.h"
#include "test_util.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr int distinct_images = 40;

// The server's images: small JPEG files, each with a comment that holds a
// multipart boundary and part headers, so that a boundary found inside an
// image's bytes would cut it.
std::vector<bytes> camera_images()
{
    const std::string inside = "\r\n--stilvarframe\r\nContent-Type: image/jpeg\r\n\r\n";
    std::vector<bytes> images;
    for (int i = 0; i < distinct_images; ++i) {
        bytes j = tiny_jpeg(i, 20 + i);
        bytes com = {0xFF, 0xFE, 0, uint8_t(inside.size() + 2)};
        com.insert(com.end(), inside.begin(), inside.end());
        j.insert(j.begin() + 2, com.begin(), com.end());
        images.push_back(j);
    }
    return images;
}

struct camera_server {
    pid_t pid = -1;
    int port = 0;
    std::string log;

    camera_server(const scratch_dir &dir, const std::vector<std::string> &answers, const std::string &tls = "")
    {
        const std::vector<bytes> images = camera_images();
        for (size_t i = 0; i < images.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "img%03zu.jpg", i);
            write_file(dir / name, images[i]);
        }
        log = dir / "server.log";
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            std::vector<std::string> args = {CAMERA_SERVER, dir.path, log};
            if (!tls.empty())
                args.insert(args.begin() + 1, "--tls=" + tls);
            args.insert(args.end(), answers.begin(), answers.end());
            exec_program(python_program(), args);
        }
        ::close(out[1]);
        std::string text;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            text += c;
        ::close(out[0]);
        port = std::atoi(text.c_str());
        if (!tls.empty())
            scheme = "https://";
    }
    ~camera_server()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string scheme = "http://";
    std::string url(const std::string &user = "") const
    {
        return scheme + user + "127.0.0.1:" + std::to_string(port) + "/stream";
    }

    // The log's lines of a kind ("sent", "torn", "connection"), their values.
    std::vector<double> logged(const std::string &kind) const
    {
        std::ifstream in(log);
        std::vector<double> values;
        std::string word;
        double value = 0;
        while (in >> word >> value)
            if (word == kind)
                values.push_back(value);
        return values;
    }
};

struct stilvar_run {
    int status = -1;
    std::string out;
    std::string cmdline; // the process's arguments while it recorded
};

// Runs stilvar with args; an interrupt after interrupt_ms (0: none) ends
// it. env: NAME=VALUE settings for it.
stilvar_run run_stilvar(const scratch_dir &dir, const std::vector<std::string> &args, int interrupt_ms,
                        const std::vector<std::string> &env = {})
{
    const std::string out = dir / "stilvar.out";
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE *f = std::freopen(out.c_str(), "w", stdout);
        ::dup2(::fileno(f), 2);
        for (const std::string &e : env)
            ::putenv(const_cast<char *>(e.c_str()));
        ::alarm(60);
        exec_program(STILVAR_PROGRAM, args);
    }
    stilvar_run r;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::getline(cmd, r.cmdline, '\x01');
    if (interrupt_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, interrupt_ms - 700)));
        ::kill(pid, SIGINT);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    bytes text = read_file(out);
    r.out.assign(text.begin(), text.end());
    return r;
}

// The movie's images must be those the server sent whole, in order, from
// the first on; at the end of an interrupted run, those in flight (in the
// sockets' buffers when the signal came: a few) may be missing.
void expect_images_sent(const std::string &movie, const camera_server &server, bool interrupted, const std::string &row)
{
    const std::vector<bytes> images = camera_images();
    const avi_file avi = walk_avi(movie);
    ASSERT_TRUE(avi.errors.empty()) << row << ": " << avi.errors[0];
    const std::vector<double> sent = server.logged("sent");
    size_t j = 0;
    for (const avi_chunk &c : avi.chunks) {
        bytes data = avi.chunk_data(c);
        if (data.empty())
            continue; // an empty frame of --clock
        ASSERT_LT(j, sent.size()) << row << ": more images than were sent";
        EXPECT_TRUE(data == padded(images[size_t(sent[j]) % images.size()]))
            << row << ": image " << j << " is not image " << sent[j] << " sent";
        ++j;
    }
    // Interrupted: the kept images are the sent ones' beginning, in order; a
    // second of the camera's images (25) may still be in flight in the
    // sockets' buffers when the interrupt comes, on a loaded machine.
    if (interrupted)
        EXPECT_GE(j + 25, sent.size()) << row << ": images left out";
    else
        EXPECT_EQ(j, sent.size()) << row << ": images left out";
}

struct stream_row {
    const char *name;
    friend void PrintTo(const stream_row &r, std::ostream *os) { *os << r.name; }
    std::vector<std::string> answers;
    int interrupt_ms;
    size_t least_images;
    std::vector<const char *> lines; // each in the output
};

// Each stream form, parts cut into small reads, drops at each stage and
// the HTTP errors of a camera that reboots: every image sent is kept.
const stream_row stream_rows[] = {
    // the bar: 25 a second for 4 s, with and without Content-Length
    {"multipart", {"form=multipart"}, 4000, 60, {"Wrote "}},
    {"no_length", {"form=nolength"}, 4000, 60, {"Wrote "}},
    {"quoted_boundary", {"form=quoted"}, 3000, 25, {}},
    {"chunked", {"form=chunked"}, 3000, 25, {}},
    {"plain_body", {"form=plain"}, 3000, 25, {}},
    // a part's bytes over many reads, the boundary apart from its image
    {"split_parts", {"form=nolength,split=1"}, 3000, 20, {}},
    // the first image torn: a drop, then the stream from its start
    {"drop_before_first_image", {"images=0,tear=1", "form=multipart"}, 8000, 20, {"broke off", "is back"}},
    {"drop_inside_image", {"images=10,tear=1", "form=nolength"}, 8000, 30, {"broke off", "is back"}},
    {"drop_between_images", {"images=10", "form=multipart"}, 8000, 30, {"the camera ended the stream", "is back"}},
    // the bar: after 50 images 503 for 2 s
    {"answers_503_for_a_while",
     {"images=50", "status=503,seconds=2", "form=multipart"},
     8000,
     75,
     {"broke off", "is back"}},
    // a camera that reboots may ask for a password it does not need
    {"answers_401_for_a_while",
     {"images=10", "status=401,seconds=1", "form=multipart"},
     5500,
     20,
     {"broke off", "is back"}},
    {"reset_inside_part", {"images=3,tear=1,split=1", "form=chunked"}, 3000, 20, {"broke off", "is back"}},
    // a slow camera is no drop
    {"slow_body", {"rate=0.5,split=1"}, 5000, 2, {}},
};

class camera_streams : public ::testing::TestWithParam<stream_row> {};

TEST_P(camera_streams, every_image_sent_is_kept_in_order)
{
    REQUIRE_TOOL("python3");
    const stream_row &row = GetParam();
    scratch_dir dir;
    camera_server server(dir, row.answers);
    ASSERT_GT(server.port, 0);
    stilvar_run r = run_stilvar(dir, {dir / "cam.avi", server.url(), "25"}, row.interrupt_ms);
    ASSERT_EQ(r.status, 0) << row.name << "\n" << r.out;
    for (const char *line : row.lines)
        EXPECT_THAT(r.out, HasSubstr(line)) << row.name;
    if (row.lines.empty()) {
        EXPECT_THAT(r.out, Not(HasSubstr("broke off"))) << row.name;
    }
    expect_images_sent(dir / "cam.avi", server, true, row.name);
    EXPECT_GE(server.logged("sent").size(), row.least_images) << row.name;
}

INSTANTIATE_TEST_SUITE_P(rows, camera_streams, ::testing::ValuesIn(stream_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// The bar: the outage of a 503 for 2 s held as empty frames under --clock.
TEST(camera, an_outage_is_held_under_clock)
{
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    camera_server server(dir, {"images=50", "status=503,seconds=2", "form=multipart"});
    stilvar_run r = run_stilvar(dir, {"--clock", dir / "cam.avi", server.url(), "25"}, 6500);
    ASSERT_EQ(r.status, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\\((\\d+) empty frames, (\\d+) images dropped\\)"))) << r.out;
    EXPECT_GE(std::stoi(m[1]), 25);
    EXPECT_LE(std::stoi(m[1]), 110);
    EXPECT_LE(std::stoi(m[2]), 3);
}

struct failure_row {
    const char *name;
    friend void PrintTo(const failure_row &r, std::ostream *os) { *os << r.name; }
    std::vector<std::string> answers;
    std::vector<const char *> lines;
};

// A first answer that is no stream ends the run at once, with its status
// and no movie touched.
const failure_row failure_rows[] = {
    {"unauthorized", {"status=401"}, {"it answered 401", "--netrc"}},
    {"forbidden", {"status=403"}, {"it answered 403", "user:password@"}},
    {"not_found", {"status=404"}, {"it answered 404"}},
    {"unavailable", {"status=503"}, {"it answered 503"}},
    // (found in the first MiB while the answer is awaited, or when the body ends: either line names its type)
    {"no_jpeg_in_body", {"form=plain,text=1"}, {"JPEG image", "Content-Type: text/html"}},
    {"ends_before_any_image", {"images=0"}, {"the camera ended the stream"}},
};

class camera_failures : public ::testing::TestWithParam<failure_row> {};

TEST_P(camera_failures, end_the_run_and_leave_the_output)
{
    REQUIRE_TOOL("python3");
    const failure_row &row = GetParam();
    scratch_dir dir;
    camera_server server(dir, row.answers);
    write_file(dir / "cam.avi", {'k', 'e', 'p', 't'});
    stilvar_run r = run_stilvar(dir, {"--force", dir / "cam.avi", server.url(), "25"}, 0);
    EXPECT_EQ(r.status, 1) << row.name << "\n" << r.out;
    for (const char *line : row.lines)
        EXPECT_THAT(r.out, HasSubstr(line)) << row.name;
    EXPECT_TRUE(read_file(dir / "cam.avi") == bytes({'k', 'e', 'p', 't'})) << row.name;
}

INSTANTIATE_TEST_SUITE_P(rows, camera_failures, ::testing::ValuesIn(failure_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// A port where nothing listens: the system's reason.
TEST(camera, a_refused_connection_ends_the_run)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &length);
    ::close(s); // nothing listens there now
    scratch_dir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    stilvar_run r = run_stilvar(dir, {dir / "cam.avi", url, "25"}, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Connection refused"));
    EXPECT_FALSE(file_exists(dir / "cam.avi"));
}

// The bar: with basic authentication the stream is recorded, and the
// password is in no line and not in the process's arguments.
TEST(camera, the_password_stays_hidden)
{
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    camera_server server(dir, {"auth=eve:s3cr3tpw,images=10", "status=503,seconds=1", "auth=eve:s3cr3tpw"});
    stilvar_run r = run_stilvar(dir, {dir / "cam.avi", server.url("eve:s3cr3tpw@"), "25"}, 4000);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("eve:***@127.0.0.1")); // the drop's line and the line when back
    EXPECT_THAT(r.out, HasSubstr("is back"));
    EXPECT_THAT(r.out, Not(HasSubstr("s3cr3tpw")));
    EXPECT_THAT(r.cmdline, HasSubstr("127.0.0.1"));
    EXPECT_THAT(r.cmdline, Not(HasSubstr("s3cr3tpw")));
    expect_images_sent(dir / "cam.avi", server, true, "basic authentication");
}

TEST(camera, a_wrong_password_is_named)
{
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    camera_server server(dir, {"auth=eve:s3cr3tpw"});
    write_file(dir / "cam.avi", {'k', 'e', 'p', 't'});
    stilvar_run r = run_stilvar(dir, {"-f", dir / "cam.avi", server.url("eve:wrongpassword@"), "25"}, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("401"));
    EXPECT_THAT(r.out, Not(HasSubstr("wrongpassword")));
    EXPECT_TRUE(read_file(dir / "cam.avi") == bytes({'k', 'e', 'p', 't'}));
}

TEST(camera, the_password_from_netrc)
{
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    camera_server server(dir, {"auth=eve:s3cr3tpw"});
    const std::string netrc = "machine 127.0.0.1 login eve password s3cr3tpw\n";
    write_file(dir / ".netrc", bytes(netrc.begin(), netrc.end()));
    stilvar_run r = run_stilvar(dir, {"--netrc", dir / "cam.avi", server.url(), "25"}, 2000, {"HOME=" + dir.path});
    ASSERT_EQ(r.status, 0) << r.out;
    expect_images_sent(dir / "cam.avi", server, true, "netrc");
}

// After a drop the camera is asked again after 1, 2, 4 s; an interrupt
// ends the waiting at once.
TEST(camera, connects_again_after_longer_waits)
{
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    camera_server server(dir, {"images=5", "status=503,seconds=5", "form=multipart"});
    stilvar_run r = run_stilvar(dir, {dir / "cam.avi", server.url(), "25"}, 9500);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<double> at = server.logged("connection");
    ASSERT_GE(at.size(), 4u) << r.out; // the stream, then tries after 1, 2 and 4 s
    EXPECT_LT(at[1] - at[0], 2.5);     // 5 images, then the first wait of 1 s
    EXPECT_GE(at[2] - at[1], 1.8);
    EXPECT_GE(at[3] - at[2], 3.6);
    EXPECT_THAT(r.out, HasSubstr("is back"));
    expect_images_sent(dir / "cam.avi", server, true, "waits");
}

TEST(camera, an_interrupt_ends_the_wait)
{
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    camera_server server(dir, {"images=5", "status=503,seconds=100"});
    auto start = std::chrono::steady_clock::now();
    // tries after 1, 2 and 4 s, then a wait of 8 s from about 7 s on
    stilvar_run r = run_stilvar(dir, {dir / "cam.avi", server.url(), "25"}, 9000);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_LT(took, 12.0); // not at the end of the wait
    EXPECT_EQ(walk_avi(dir / "cam.avi").chunks.size(), 5u);
}

// A camera that stops sending without closing: a drop after 10 s.
TEST(camera, silence_is_a_drop)
{
    REQUIRE_TOOL("python3");
    scratch_dir dir;
    camera_server server(dir, {"images=5,silent=1", "form=multipart"});
    stilvar_run r = run_stilvar(dir, {dir / "cam.avi", server.url(), "25"}, 16000);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("no byte for 10 s"));
    EXPECT_THAT(r.out, HasSubstr("is back"));
    expect_images_sent(dir / "cam.avi", server, true, "silence");
}

// HTTPS checks the camera's certificate always: refused without its CA,
// recorded with --cacert.
TEST(camera, https_verifies_the_certificate)
{
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("openssl");
    scratch_dir dir;
    run_result made = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout " +
                              shell_quote(dir / "key.pem") + " -out " + shell_quote(dir / "cert.pem") + " 2>/dev/null",
                          false);
    ASSERT_EQ(made.status, 0);
    camera_server server(dir, {"form=multipart"}, dir / "cert.pem" + "," + dir / "key.pem");
    stilvar_run r = run_stilvar(dir, {dir / "cam.avi", server.url(), "25"}, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("certificate"));
    EXPECT_FALSE(file_exists(dir / "cam.avi"));
    r = run_stilvar(dir, {"--cacert", dir / "cert.pem", dir / "cam.avi", server.url(), "25"}, 2000);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_GE(walk_avi(dir / "cam.avi").chunks.size(), 20u);
}

// Options and names: a URL is never a pattern, and the camera's options
// belong to a camera.
TEST(camera, options_fit_a_camera_only)
{
    scratch_dir dir;
    stilvar_run r = run_stilvar(dir, {"--netrc", dir / "cam.avi", "img%03d.jpg", "25"}, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("--netrc does not apply to a numbered pattern"));
    r = run_stilvar(dir, {"--gaps", "hold", dir / "cam.avi", "http://127.0.0.1:1/", "25"}, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("--gaps does not apply to a camera"));
}

} // namespace
