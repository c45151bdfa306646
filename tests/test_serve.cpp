// rivlet serve over the loopback: each route, HEAD, byte ranges, the names
// it refuses, the token, and the kept walk of a movie as its file grows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "jpeg_frame.h"
#include "movie_walk.h"
#include "rivlet.h"
#include "serve.h"
#include "test_util.h"

namespace {

// The route rows spell this count out: frame 39 is the last that answers, 40 must give 404, and
// the list must say "frames":40. A change here means a change there.
constexpr int A_FRAMES = 40;
// These three numbers also stand as digits in the targets of the route rows. A held or damaged
// frame needs a plain frame right before it, as a_served steps back by one: 5 gives 4, 8 gives 7.
// Neither may be 0.
constexpr int HELD = 5;        // a.avi's empty (held) frame
constexpr int WITHOUT_DHT = 6; // a.avi's frame without Huffman tables
constexpr int DAMAGED = 8;     // a.avi's frame that holds no whole image

// tiny_jpeg(i) with its Huffman table segment taken out.
bytes without_tables(const bytes &jpeg)
{
    // Starts at 2 to pass the two-byte start marker. The bound keeps both length bytes, i + 2 and
    // i + 3, inside the data.
    for (size_t i = 2; i + 4 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4) {
            // A JPEG segment's length is big-endian and counts its own two bytes but not the
            // marker's two. With length bytes 01 A2 it is 418, so 420 bytes go and the copy
            // resumes at i + 420. The first such segment is taken out, then the function returns.
            size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
            bytes out(jpeg.begin(), jpeg.begin() + long(i));
            out.insert(out.end(), jpeg.begin() + long(i + 2 + length), jpeg.end());
            return out;
        }
    return jpeg;
}

// The frames of a.avi as they go in.
bytes a_frame(int i)
{
    // An empty vector makes write_movie add a frame of size 0, which is how a.avi gets its held
    // frame.
    if (i == HELD)
        return {};
    if (i == WITHOUT_DHT)
        return without_tables(tiny_jpeg(i, 10 + i));
    if (i == DAMAGED) {
        bytes cut = tiny_jpeg(i, 10 + i);
        // Needs an image of more than 40 bytes, or the unsigned subtraction would wrap to a huge
        // size.
        cut.resize(cut.size() - 40); // no EOI
        return cut;
    }
    return tiny_jpeg(i, 10 + i);
}

// What the server gives for frame i of a.avi: the extract's bytes, or those
// of the picture before a held or damaged frame.
bytes a_served(int i)
{
    if (i == HELD || i == DAMAGED)
        return a_served(i - 1);
    // A plain frame is expected back byte for byte as it was written, with nothing encoded anew.
    if (i != WITHOUT_DHT)
        return tiny_jpeg(i, 10 + i);
    // Builds the expected bytes for frame 6: the frame as stored, with the standard tables put in
    // right before the start-of-scan marker FF DA. The tables go in as they come, with no marker
    // added here. Were no FF DA found, out would stay empty and the comparison in the test would
    // fail.
    bytes plain = a_frame(i), out;
    for (size_t k = 2; k + 1 < plain.size(); ++k)
        if (plain[k] == 0xFF && plain[k + 1] == 0xDA) {
            const std::vector<uint8_t> &dht = standard_huffman_tables();
            out.assign(plain.begin(), plain.begin() + long(k));
            out.insert(out.end(), dht.begin(), dht.end());
            out.insert(out.end(), plain.begin() + long(k), plain.end());
            break;
        }
    return out;
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends this call alone, and the caller goes on. The height follows from the width at 4:3: 640
// gives 480, 320 gives 240.
void write_movie(const std::string &path, int width, int rate, int frames, bytes (*frame)(int))
{
    rivl_writer *w = rivl_open(path.c_str(), width, width * 3 / 4, "MJPG", rate, nullptr);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < frames; ++i) {
        bytes f = frame(i);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
    }
    ASSERT_EQ(rivl_close(w), 0);
}

// Has the signature write_movie takes as its frame source. The second argument stays at 40, where
// a_frame varies it with i.
bytes plain_frame(int i)
{
    return tiny_jpeg(i, 40);
}

// httplib holds a body as std::string, so the expected bytes are turned into one. Building it from
// iterators keeps zero bytes, where a C string would end at the first.
std::string text_of(const bytes &b)
{
    return std::string(b.begin(), b.end());
}

// A folder of movies and of names that must not be served, and a server of it.
struct served {
    // Declared before the server, so both folders are destroyed after it. The second one is apart
    // from the served folder and gives the links something real to point at.
    scratch_dir dir, outside;
    std::unique_ptr<movie_server> server;
    // Must be joined before it is destroyed, since a std::thread that is still joinable then ends
    // the program.
    std::thread thread;
    int port = -1;

    // Puts all files in place before the server starts. The checks here are EXPECT, as the ASSERT
    // macros return and cannot be used in a constructor.
    explicit served(const std::string &token = "")
    {
        write_movie(dir / "a.avi", 640, 25, A_FRAMES, a_frame);
        ::mkdir((dir / "sub").c_str(), 0755);
        write_movie(dir / "sub/b.avi", 320, 10, 12, plain_frame);
        write_movie(outside / "c.avi", 320, 10, 3, plain_frame);
        // A real movie, so its name is the one ground for refusing it. notes.avi is the opposite
        // case: a good name with four bytes that are no movie.
        write_movie(dir / ".hidden.avi", 320, 10, 3, plain_frame);
        write_file(dir / "notes.avi", bytes{'n', 'o', 't', 'e'});
        EXPECT_EQ(::symlink("/etc/passwd", (dir / "passwd.avi").c_str()), 0);
        // Again a real movie behind the link, so a 404 for it comes from where it lies and not
        // from what it holds.
        EXPECT_EQ(::symlink((outside / "c.avi").c_str(), (dir / "away.avi").c_str()), 0);
        EXPECT_EQ(::symlink(outside.path.c_str(), (dir / "out").c_str()), 0);
        EXPECT_EQ(::symlink("a.avi", (dir / "same.avi").c_str()), 0); // a link that stays under DIR
        serve_config c;
        c.dir = dir.path;
        // Port 0 lets the system pick a free one, so test runs side by side do not clash. bind
        // returns the port that was picked.
        c.port = 0;
        c.token = token;
        server = std::make_unique<movie_server>(c);
        std::string error;
        // Bound on this thread before the other one starts, so port is set by the time a test asks
        // for a client.
        port = server->bind(&error);
        EXPECT_GT(port, 0) << error;
        // The lambda keeps this, so the object must stay where it was made. The thread member and
        // the destructor below rule out copying and moving it.
        thread = std::thread([this] { server->run(); });
    }
    ~served()
    {
        // The order matters: join waits for run to return, and stop is what makes it return. The
        // other way round the join would hang.
        server->stop();
        thread.join();
    }
    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", port);
        c.set_url_encode(false); // the targets go as the rows write them
        // A server that does not answer fails the row after ten seconds instead of holding up the
        // whole run.
        c.set_read_timeout(10, 0);
        return c;
    }
};

// How a row's body is checked: any looks at nothing beyond the status and type, none wants it
// empty, frame compares with a_served, range with a slice of the file on disk, and json_list looks
// for wanted and unwanted names.
enum class body { any, none, frame, range, json_list };

struct route_row {
    const char *what; // the fault the row would catch
    const char *method;
    const char *target;
    const char *range; // a Range header, or null
    int status;
    const char *type; // the content type's start, or null
    body check;
    int frame; // body::frame: a.avi's frame
};

// A row's place in the table becomes part of its test name, so a row put in the middle renames
// those after it. The range rows need a.avi to be longer than 2000 bytes and shorter than
// 99999999. Names that must not be served expect 404, the same status as a name that does not
// exist.
const route_row routes[] = {
    {"the list page", "GET", "/", nullptr, 200, "text/html", body::any, 0},
    {"the list", "GET", "/api/movies", nullptr, 200, "application/json", body::json_list, 0},
    {"a player page", "GET", "/play/a.avi", nullptr, 200, "text/html", body::any, 0},
    {"the player in a subfolder", "GET", "/play/sub/b.avi", nullptr, 200, "text/html", body::any, 0},
    {"the player's script", "GET", "/player.js", nullptr, 200, "text/javascript", body::any, 0},
    {"the first frame", "GET", "/api/frames/a.avi/0", nullptr, 200, "image/jpeg", body::frame, 0},
    {"a frame inside", "GET", "/api/frames/a.avi/7", nullptr, 200, "image/jpeg", body::frame, 7},
    {"the last frame", "GET", "/api/frames/a.avi/39", nullptr, 200, "image/jpeg", body::frame, 39},
    {"a held frame gives the one before", "GET", "/api/frames/a.avi/5", nullptr, 200, "image/jpeg", body::frame, HELD},
    {"tables put in", "GET", "/api/frames/a.avi/6", nullptr, 200, "image/jpeg", body::frame, WITHOUT_DHT},
    {"a damaged frame gives the one before", "GET", "/api/frames/a.avi/8", nullptr, 200, "image/jpeg", body::frame,
     DAMAGED},
    {"a frame through a link under DIR", "GET", "/api/frames/same.avi/7", nullptr, 200, "image/jpeg", body::frame, 7},
    {"HEAD of a frame", "HEAD", "/api/frames/a.avi/7", nullptr, 200, "image/jpeg", body::none, 0},
    {"HEAD of the list", "HEAD", "/api/movies", nullptr, 200, "application/json", body::none, 0},
    {"HEAD of the movie", "HEAD", "/files/a.avi", nullptr, 200, "video/x-msvideo", body::none, 0},
    {"the movie whole", "GET", "/files/a.avi", nullptr, 200, "video/x-msvideo", body::range, 0},
    {"a range", "GET", "/files/a.avi", "bytes=100-1099", 206, "video/x-msvideo", body::range, 0},
    {"a range to the end", "GET", "/files/a.avi", "bytes=2000-", 206, "video/x-msvideo", body::range, 0},
    {"the last bytes", "GET", "/files/a.avi", "bytes=-300", 206, "video/x-msvideo", body::range, 0},
    {"a range past the end, cut to it", "GET", "/files/a.avi", "bytes=2000-99999999", 206, "video/x-msvideo",
     body::range, 0},
    {"a range that starts past the end", "GET", "/files/a.avi", "bytes=99999999-", 416, nullptr, body::any, 0},
    {"a range backwards", "GET", "/files/a.avi", "bytes=500-100", 416, nullptr, body::any, 0},
    {"a range that is no range", "GET", "/files/a.avi", "bytes=abc", 416, nullptr, body::any, 0},
    {"a frame past the last", "GET", "/api/frames/a.avi/40", nullptr, 404, nullptr, body::any, 0},
    {"a frame number too large", "GET", "/api/frames/a.avi/99999999999999999999", nullptr, 404, nullptr, body::any, 0},
    {"an unknown movie", "GET", "/api/frames/nosuch.avi/0", nullptr, 404, nullptr, body::any, 0},
    {"an unknown player", "GET", "/play/nosuch.avi", nullptr, 404, nullptr, body::any, 0},
    {"a file that is no movie", "GET", "/play/notes.avi", nullptr, 404, nullptr, body::any, 0},
    {"an unknown route", "GET", "/nosuch", nullptr, 404, nullptr, body::any, 0},
    {"a link to /etc/passwd", "GET", "/files/passwd.avi", nullptr, 404, nullptr, body::any, 0},
    {"a link out of DIR", "GET", "/files/away.avi", nullptr, 404, nullptr, body::any, 0},
    {"a linked folder out of DIR", "GET", "/files/out/c.avi", nullptr, 404, nullptr, body::any, 0},
    {"a hidden file", "GET", "/files/.hidden.avi", nullptr, 404, nullptr, body::any, 0},
    {"..", "GET", "/files/../../../etc/passwd", nullptr, 404, nullptr, body::any, 0},
    {".. under a folder", "GET", "/files/sub/../a.avi", nullptr, 404, nullptr, body::any, 0},
    {"%2e%2e", "GET", "/files/%2e%2e/%2e%2e/%2e%2e/etc/passwd", nullptr, 404, nullptr, body::any, 0},
    {"%2E%2E with %2F", "GET", "/files/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", nullptr, 404, nullptr, body::any, 0},
    {"twice encoded", "GET", "/files/%252e%252e/%252e%252e/etc/passwd", nullptr, 404, nullptr, body::any, 0},
    {"a backslash", "GET", "/files/..%5c..%5cetc%5cpasswd", nullptr, 404, nullptr, body::any, 0},
    {"an absolute path", "GET", "/files//etc/passwd", nullptr, 404, nullptr, body::any, 0},
    {"an encoded absolute path", "GET", "/files/%2fetc%2fpasswd", nullptr, 404, nullptr, body::any, 0},
    {"a NUL", "GET", "/files/a.avi%00.txt", nullptr, 404, nullptr, body::any, 0},
    {"a .. frame", "GET", "/api/frames/../outside/c.avi/0", nullptr, 404, nullptr, body::any, 0},
    {"POST", "POST", "/api/movies", nullptr, 405, nullptr, body::any, 0},
    {"PUT", "PUT", "/files/a.avi", nullptr, 405, nullptr, body::any, 0},
    {"DELETE", "DELETE", "/files/a.avi", nullptr, 405, nullptr, body::any, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// route_row. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const route_row &r, std::ostream *os)
{
    *os << r.what;
}

class serve_routes : public ::testing::TestWithParam<route_row> {
  protected:
    // One server for all rows, as writing the movies and starting it for each would be slow. The
    // rows must therefore leave the folder as it is; those with PUT and DELETE expect to be
    // refused.
    static void SetUpTestSuite() { server_ = new served(); }
    static void TearDownTestSuite()
    {
        // Deleting it here runs the destructor, so the server's thread is joined and its folders
        // are destroyed when the suite ends, which a plain leaked static would not do.
        delete server_;
        server_ = nullptr;
    }
    static served *server_;
};
served *serve_routes::server_ = nullptr;

TEST_P(serve_routes, answers)
{
    const route_row &r = GetParam();
    httplib::Client c = server_->client();
    // The request is built by hand because the method comes from the row, and httplib's Get and
    // Head would fix it.
    httplib::Request req;
    req.method = r.method;
    req.path = r.target;
    if (r.range != nullptr)
        req.set_header("Range", r.range);
    if (std::strcmp(r.method, "GET") != 0 && std::strcmp(r.method, "HEAD") != 0)
        req.body = "x";
    httplib::Result res = c.send(req);
    // Stops the test here, since a failed request has no response and res-> below would have
    // nothing to point at.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, r.status) << res->body;
    if (r.type != nullptr) {
        std::string type = res->get_header_value("Content-Type");
        // rfind from position 0 tests for a prefix, so "text/html" also accepts a type with a
        // charset after it.
        EXPECT_EQ(type.rfind(r.type, 0), 0u) << type;
    }
    bytes movie = read_file(server_->dir / "a.avi");
    switch (r.check) {
    case body::any:
        break;
    case body::none:
        EXPECT_TRUE(res->body.empty());
        EXPECT_NE(res->get_header_value("Content-Length"), "0"); // HEAD tells the length of what GET gives
        break;
    case body::frame:
        // a_served works out the expected bytes from the frame number, so held, damaged and
        // table-less frames need no case of their own here.
        EXPECT_EQ(res->body, text_of(a_served(r.frame)));
        break;
    case body::range: {
        std::string whole = text_of(movie);
        std::string want = whole;
        // Without a Range header, want stays the whole file.
        if (r.range != nullptr) {
            long long first = -1, last = -1;
            // The suffix form has to be tried first. In "bytes=-300" the other patterns would read
            // -300 as the first byte, and the last branch would pass it to substr as a huge
            // offset. "bytes=100-1099" fails here at the 1, then gives substr(100, 1000). For
            // "bytes=2000-99999999" the count is far too large and substr cuts it to the end, just
            // as the server should.
            if (std::sscanf(r.range, "bytes=-%lld", &last) == 1)
                want = whole.substr(whole.size() - size_t(last));
            else if (std::sscanf(r.range, "bytes=%lld-%lld", &first, &last) == 2)
                want = whole.substr(size_t(first), size_t(last - first + 1));
            else if (std::sscanf(r.range, "bytes=%lld-", &first) == 1)
                want = whole.substr(size_t(first));
        }
        // The sizes are compared first to give a readable failure. The contents go through
        // EXPECT_TRUE so that a mismatch does not print two whole movies.
        EXPECT_EQ(res->body.size(), want.size());
        EXPECT_TRUE(res->body == want);
        break;
    }
    case body::json_list:
        // Fixes the order of the fields as well as their values. The text ends in a comma, as more
        // fields follow the height.
        EXPECT_NE(res->body.find("{\"name\":\"a.avi\",\"frames\":40,\"rate\":\"25/1\",\"width\":640,\"height\":480,"),
                  std::string::npos)
            << res->body;
        EXPECT_NE(res->body.find("{\"name\":\"sub/b.avi\",\"frames\":12,\"rate\":\"10/1\""), std::string::npos);
        // Matched anywhere in the list, so a part of a name is enough. "c.avi" catches out/c.avi
        // and is not part of a.avi, same.avi or sub/b.avi.
        for (const char *never : {"passwd", "away", "hidden", "notes", "c.avi"})
            EXPECT_EQ(res->body.find(never), std::string::npos) << never;
        break;
    }
}

// Test names must be unique and hold no spaces or punctuation. The index makes them unique even
// where two texts come out alike, and other characters become underscores: row 0 is
// "0_the_list_page". The cast is needed because isalnum is undefined for negative values.
INSTANTIATE_TEST_SUITE_P(table, serve_routes, ::testing::ValuesIn(routes), [](const auto &info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char *p = info.param.what; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

struct token_row {
    const char *what;
    const char *query;  // appended to /api/movies
    const char *header; // Authorization, or null
    const char *cookie; // Cookie, or null
    int status;
    // True for the token in the address alone; a bearer token or a cookie is accepted without a
    // new cookie being set.
    bool sets_cookie;
};

// The near misses catch comparisons that are too loose: a prefix, one letter more, a different
// case, and a NUL at the end, which a C string comparison would take for the end of an equal
// token. The last row fixes the precedence: a token in the address decides, and a good cookie does
// not make up for a wrong one.
const token_row tokens[] = {
    {"no token", "", nullptr, nullptr, 401, false},
    {"the token in the address", "?token=s3cret-Token", nullptr, nullptr, 200, true},
    {"a wrong token in the address", "?token=s3cret-Tokex", nullptr, nullptr, 401, false},
    {"a prefix of the token", "?token=s3cret", nullptr, nullptr, 401, false},
    {"the token and more", "?token=s3cret-Token1", nullptr, nullptr, 401, false},
    {"an empty token", "?token=", nullptr, nullptr, 401, false},
    {"the token with a NUL after it", "?token=s3cret-Token%00", nullptr, nullptr, 401, false},
    {"the bearer token", "", "Bearer s3cret-Token", nullptr, 200, false},
    {"a wrong bearer token", "", "Bearer s3cret-token", nullptr, 401, false},
    {"another scheme", "", "Basic s3cret-Token", nullptr, 401, false},
    {"the cookie", "", nullptr, "other=1; rivlet_token=s3cret-Token", 200, false},
    {"a wrong cookie", "", nullptr, "rivlet_token=nope", 401, false},
    {"a wrong address token over a good cookie", "?token=nope", nullptr, "rivlet_token=s3cret-Token", 401, false},
};

void PrintTo(const token_row &r, std::ostream *os)
{
    *os << r.what;
}

class serve_tokens : public ::testing::TestWithParam<token_row> {
  protected:
    // The same token is written out in the rows and in the cookie check below, so all of them
    // change together.
    static void SetUpTestSuite() { server_ = new served("s3cret-Token"); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static served *server_;
};
served *serve_tokens::server_ = nullptr;

TEST_P(serve_tokens, guard)
{
    const token_row &r = GetParam();
    httplib::Client c = server_->client();
    httplib::Headers h;
    // A null leaves the header out altogether, which is not the same request as one with an empty
    // header.
    if (r.header != nullptr)
        h.emplace("Authorization", r.header);
    if (r.cookie != nullptr)
        h.emplace("Cookie", r.cookie);
    // Each row is tried on the list and on a frame, so that the guard is seen to cover more than
    // one route. The query is empty or brings its own question mark, so it can simply be appended.
    for (const std::string &target :
         {std::string("/api/movies") + r.query, std::string("/api/frames/a.avi/0") + r.query}) {
        httplib::Result res = c.Get(target.c_str(), h);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status) << target;
        std::string cookie = res->get_header_value("Set-Cookie");
        // An absent header reads as an empty string, so this compares whether a cookie was set
        // with whether one should be.
        EXPECT_EQ(!cookie.empty(), r.sets_cookie) << cookie;
        if (r.sets_cookie) {
            EXPECT_NE(cookie.find("rivlet_token=s3cret-Token"), std::string::npos);
            // HttpOnly keeps the cookie from scripts in the page, and SameSite=Strict keeps the
            // browser from sending it with requests that come from other sites.
            EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
            EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
        }
        // Looks for the shared beginning, so a wrong token such as s3cret-Tokex must not be echoed
        // in the body either.
        EXPECT_EQ(res->body.find("s3cret"), std::string::npos); // never told back
    }
}

INSTANTIATE_TEST_SUITE_P(table, serve_tokens, ::testing::ValuesIn(tokens), [](const auto &info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char *p = info.param.what; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// A recording: the movie's bytes up to the end of each of its chunks in
// turn, as a writer leaves them before its close. The walk goes on from
// where it stopped and finds what a fresh walk finds; the closed file is
// read again, and a deleted one is gone.
TEST(movie_walk, walks_on_over_a_growing_file)
{
    scratch_dir dir;
    write_movie(dir / "whole.avi", 320, 25, 30, plain_frame);
    bytes whole = read_file(dir / "whole.avi");
    avi_movie m;
    int error = 0;
    std::string reason;
    ASSERT_EQ(read_movie((dir / "whole.avi").c_str(), &m, &error, &reason), read_result::ok);
    // The loops below index these chunks and use their offsets as the truth, so a wrong count must
    // stop the test.
    ASSERT_EQ(m.chunks.size(), 30u);

    std::string path = dir / "growing.avi";
    movie_walk walk(path);
    // Nothing has been written under this name yet, so a walk can be made before its file exists.
    EXPECT_EQ(walk.refresh(), movie_walk::state::gone);
    // Runs k through 2, 5, 8 and so on to 29. Cutting inside chunk 2 leaves chunks 0 and 1 whole,
    // so two frames are expected.
    for (size_t k = 2; k < m.chunks.size(); k += 3) {
        // Cut inside chunk k: chunks before it whole, k torn.
        size_t cut = size_t(m.chunks[k].offset) + 10;
        write_file(path + ".part", bytes(whole.begin(), whole.begin() + long(cut)));
        // The rename puts a new file under the old name, whole at once. Places kept from the
        // former file cannot be relied on, even though the new one begins with the same bytes.
        ASSERT_EQ(::rename((path + ".part").c_str(), path.c_str()), 0);
        // Another file under the name (a new one each time): read again.
        EXPECT_EQ(walk.refresh(), movie_walk::state::read_again);
        EXPECT_EQ(walk.summary().frames, int64_t(k));
    }
    // Appended to in place: walked on.
    std::string grow = dir / "grow.avi";
    size_t cut = size_t(m.chunks[4].offset) + 10;
    write_file(grow, bytes(whole.begin(), whole.begin() + long(cut)));
    movie_walk g(grow);
    EXPECT_EQ(g.refresh(), movie_walk::state::read_again);
    EXPECT_EQ(g.summary().frames, 4);
    // Cut off before the end, the file has no index yet, so the movie does not count as whole
    // although its four frames can be used.
    EXPECT_FALSE(g.summary().whole);
    // Runs k through 7, 12, 17, 22 and 27. In the first round the append completes the torn chunk
    // 4, adds 5 and 6 and tears 7, so the count goes from 4 to 7. The walk has to resume at the
    // torn chunk; going on from the old end of file would lose it.
    for (size_t k = 7; k < m.chunks.size(); k += 5) {
        size_t to = size_t(m.chunks[k].offset) + 10;
        // Append mode keeps the same file under the name, which is what sets this part apart from
        // the renames above.
        std::FILE *f = std::fopen(grow.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fwrite(whole.data() + cut, 1, to - cut, f);
        // Closed before the refresh, so that the buffered bytes have reached the file when the
        // walk looks at it.
        std::fclose(f);
        cut = to;
        EXPECT_EQ(g.refresh(), movie_walk::state::walked_on) << k;
        EXPECT_EQ(g.summary().frames, int64_t(k)) << k;
        frame_place p;
        // The last whole frame is compared with the fresh read, as a walk resumed at a wrong place
        // would show in its offset or size.
        ASSERT_TRUE(g.frame(int64_t(k) - 1, &p));
        EXPECT_EQ(p.offset, m.chunks[k - 1].offset);
        EXPECT_EQ(p.size, m.chunks[k - 1].size);
        EXPECT_FALSE(g.frame(int64_t(k), &p)); // the torn one is not a frame yet
    }
    // Nothing was written since the last refresh, and the torn chunk at the end must not be taken
    // for news.
    EXPECT_EQ(g.refresh(), movie_walk::state::unchanged);
    // Closed: the index is found, and the movie read again.
    write_file(grow, whole);
    EXPECT_EQ(g.refresh(), movie_walk::state::read_again);
    EXPECT_EQ(g.summary().frames, 30);
    EXPECT_TRUE(g.summary().whole);
    ::unlink(grow.c_str());
    EXPECT_EQ(g.refresh(), movie_walk::state::gone);
    frame_place p;
    // Once the file is gone, the walk must not hand out places it remembers from before.
    EXPECT_FALSE(g.frame(0, &p));
}

struct command_row {
    const char *what;
    std::vector<std::string> args; // DIR stands for a folder of movies; TOKEN, SHORT, SPACE for token files
    int status;
    const char *says; // in its output
};

// The statuses fall into three groups: 0 for help and for an interrupted run, 2 for faults in the
// options or the token file, 1 for a folder that is not there. Port 65536 is one above the highest
// there is.
const command_row commands[] = {
    {"help", {"--help"}, 0, "Usage: rivlet serve"},
    {"no folder", {}, 2, "Which folder?"},
    {"another address without a token", {"--bind", "0.0.0.0", "DIR"}, 2, "needs --token-file"},
    {"the same with =", {"--bind=0.0.0.0", "DIR"}, 2, "needs --token-file"},
    {"a port too large", {"--port", "65536", "DIR"}, 2, "Illegal value for --port: 65536"},
    {"a port that is no number", {"--port", "80x", "DIR"}, 2, "Illegal value for --port: 80x"},
    {"an unknown option", {"--nosuch", "DIR"}, 2, "Unknown option --nosuch"},
    {"two folders", {"DIR", "DIR"}, 2, "One folder only"},
    {"a token file missing",
     {"--bind", "0.0.0.0", "--token-file", "DIR/nosuch", "DIR"},
     2,
     "cannot read the token file"},
    {"a token too short", {"--bind", "0.0.0.0", "--token-file", "SHORT", "DIR"}, 2, "at least 8 letters"},
    {"a token with a space", {"--bind", "0.0.0.0", "--token-file", "SPACE", "DIR"}, 2, "at least 8 letters"},
    {"no such folder", {"DIR/nosuch"}, 1, "is no folder"},
    // Runs until interrupted, then exits 0; the token is never printed.
    {"an interrupt", {"--port", "0", "--token-file", "TOKEN", "DIR"}, 0, "Serving "},
};

void PrintTo(const command_row &r, std::ostream *os)
{
    *os << r.what;
}

// Has no shared state, unlike the suites above: each row runs the program anew on a folder of its
// own.
class serve_command_line : public ::testing::TestWithParam<command_row> {};

TEST_P(serve_command_line, says)
{
    const command_row &r = GetParam();
    scratch_dir dir;
    // Eight letters and a newline, the least length that is accepted. The interrupt row needs this
    // file to work, so the newline at the end must not count against the token.
    write_file(dir / "token", bytes{'t', '0', 'k', 'e', 'n', '-', 'X', 'y', '\n'});
    write_file(dir / "short", bytes{'t', '0', 'k'});
    // Nine characters, long enough, so the space is what gets it refused.
    write_file(dir / "space", bytes{'t', '0', 'k', ' ', 'e', 'n', '-', 'X', 'y'});
    const std::pair<const char *, std::string> stand_ins[] = {
        {"TOKEN", dir / "token"}, {"SHORT", dir / "short"}, {"SPACE", dir / "space"}, {"DIR", dir.path}};
    // Interrupted after two seconds, where it runs at all.
    std::string command = "timeout --preserve-status -s INT -k 10 2 " + shell_quote(RIVLET_TOOL_PROGRAM) + " serve";
    // Taken by copy, as the words are replaced in it and the table is const.
    for (std::string a : r.args) {
        for (const auto &[word, path] : stand_ins)
            if (a.compare(0, std::strlen(word), word) == 0)
                a = path + a.substr(std::strlen(word));
        command += " " + shell_quote(a);
    }
    run_result res = run(command, true);
    EXPECT_EQ(res.status, r.status) << res.out;
    EXPECT_NE(res.out.find(r.says), std::string::npos) << res.out;
    // Checked for each row, though it matters most for the one that reads the good token and
    // starts serving.
    EXPECT_EQ(res.out.find("t0ken-Xy"), std::string::npos) << res.out;
}

INSTANTIATE_TEST_SUITE_P(table, serve_command_line, ::testing::ValuesIn(commands), [](const auto &info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char *p = info.param.what; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

} // namespace
