// rivlet serve (see serve.h): the routes, the names a request may ask for,
// the token, and the cache of the movies' walks.
#include "serve.h"

#include <httplib.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "movie_file.h"
#include "commands.h"
#include "movie_walk.h"
#include "output.h"
#include "serve_pages.h"

namespace {

// Serves the AVI movies of one folder over HTTP as pages, JSON, single JPEG frames and whole
// files. serve_command checks the options, blocks the stop signals, then builds a movie_server,
// binds it and runs it; bind has to come before run, since it also sets the real folder that names
// are checked against. The pre-routing handler tests token and method, then the routes for a movie
// turn its name into a walk through movie_named, which uses resolve and the cache. Requests run on
// several threads and share the cache under cache_mutex.
constexpr size_t THREADS = 64;     // connections served at once; more wait their turn
constexpr time_t IO_SECONDS = 5;   // a request's reads and writes, each
constexpr size_t KEPT_TABLES = 32; // movies whose chunk tables are kept whole
// The most that one call of a download's provider reads, so the buffer stays this small however
// long the movie is.
constexpr size_t FILE_BLOCK = 64 * 1024;
const char COOKIE[] = "rivlet_token";

// Only these two spellings count, so --bind localhost needs a token file as any other address
// does.
bool loopback(const std::string &address)
{
    return address == "127.0.0.1" || address == "::1";
}

// Equal in a time that depends on the lengths only, not on where they differ.
bool same_secret(const std::string &a, const std::string &b)
{
    size_t n = std::max(a.size(), b.size());
    // Different lengths count as a difference from the start, because the shorter text is padded
    // with zeros below and "abc" would otherwise equal "abc" with a NUL after it.
    unsigned diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= unsigned(x ^ y);
    }
    return diff == 0 && !a.empty();
}

// Looks for the key only where a cookie begins, so a longer name that ends in it does not match.
// In "a=1; rivlet_token=xyz" the first cookie ends at 3, the separators are skipped to 5, and
// "xyz" is returned. Empty when there is none.
std::string cookie_value(const std::string &cookies, const char *name)
{
    size_t at = 0;
    std::string key = std::string(name) + "=";
    while (at < cookies.size()) {
        while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';'))
            ++at;
        size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        if (cookies.compare(at, key.size(), key) == 0)
            return cookies.substr(at + key.size(), end - at - key.size());
        at = end;
    }
    return "";
}

// A name under DIR as a request gives it (already percent-decoded once):
// parts of letters other than '/' and '\\', none empty, none "." or "..",
// none hidden (a leading dot), none with a NUL. Anything else is refused.
bool acceptable_name(const std::string &name)
{
    if (name.empty() || name.size() > 4096)
        return false;
    size_t at = 0;
    // The <= gives a trailing slash its empty last part: for "a/" the second round starts at 2,
    // the size, finds "" and refuses the name. For "a" the next start is 2, past the size, and the
    // loop ends.
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(at, end - at);
        if (part.empty() || part[0] == '.' || part.find('\\') != std::string::npos ||
            part.find('\0') != std::string::npos || part.find(':') != std::string::npos)
            return false;
        at = end + 1;
    }
    return true;
}

// Ignores case, so CLIP.AVI counts. The size test comes first because size() - 4 would wrap for a
// shorter name.
bool is_avi_name(const std::string &name)
{
    if (name.size() < 4)
        return false;
    std::string end = name.substr(name.size() - 4);
    for (char &c : end)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return end == ".avi";
}

// Works byte by byte, so a letter of two bytes in UTF-8 becomes two escapes: 0xC3 gives 12 and 3,
// hence %C3. '/' is kept, so folders in a name stay parts of the address.
std::string url_part(const std::string &name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string json_text(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') { // safe inside a page's script too
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Both quotes are escaped too, so the result can stand inside an attribute as well as between
// tags.
std::string html_text(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One movie as the pages and the JSON show it: the name is the one under DIR, not the real path.
struct listed {
    std::string name;
    movie_summary s;
};

std::string length_text(double seconds)
{
    // Rounded to the nearest second before it is split: 3725.6 becomes 3726 and shows as 1:02:06,
    // and 59.5 shows as 1:00.
    long total = long(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

std::string size_text(int64_t bytes)
{
    char text[32];
    // A size equal to a limit takes the larger unit: 1048576 bytes show as 1.0 MiB, one byte less
    // as 1024 KiB.
    if (bytes >= 1 << 30)
        std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / (1 << 30));
    else if (bytes >= 1 << 20)
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%.0f KiB", double(bytes) / 1024);
    return text;
}

double seconds_of(const movie_summary &s)
{
    return s.rate == 0 ? 0.0 : double(s.frames) * s.scale / s.rate;
}

std::string rate_text(const movie_summary &s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s.scale == 0 ? 0.0 : double(s.rate) / s.scale);
    std::string out = text;
    // The point stops the loop, so zeros of the whole part survive: 30000/1001 goes from 29.970 to
    // 29.97, and 10/1 from 10.000 to "10.", whose point is dropped next.
    while (out.back() == '0')
        out.pop_back();
    if (out.back() == '.')
        out.pop_back();
    return out;
}

std::string movie_json(const listed &m)
{
    char numbers[256];
    // Starts with a comma and holds the closing brace, as it is put after the name. The name stays
    // out of this fixed buffer, so its length does not matter here.
    std::snprintf(numbers, sizeof numbers,
                  ",\"frames\":%" PRId64 ",\"rate\":\"%" PRIu32 "/%" PRIu32 "\",\"width\":%" PRId32
                  ",\"height\":%" PRId32 ",\"seconds\":%.3f,\"bytes\":%" PRId64 ",\"whole\":%s,\"audio\":%s}",
                  m.s.frames, m.s.rate, m.s.scale, m.s.width, m.s.height, seconds_of(m.s), m.s.bytes,
                  m.s.whole ? "true" : "false", m.s.audio ? "true" : "false");
    return "{\"name\":" + json_text(m.name) + numbers;
}

} // namespace

// What the handlers share. config and root are settled before run starts the threads and only read
// from then on; cache and tables change while requests run, so they are touched only under
// cache_mutex.
struct movie_server::impl {
    serve_config config;
    std::string root; // DIR's real path
    httplib::Server http;

    std::mutex cache_mutex;
    std::map<std::string, std::shared_ptr<movie_walk>> cache; // by the name under DIR
    // A name stands here once at most. It can outlast its entry in cache, since movies() prunes
    // cache alone.
    std::deque<std::string> tables;                           // names whose chunk tables are kept, newest last

    // The file a name stands for: its real path when that is a regular file
    // under DIR; empty otherwise.
    std::string resolve(const std::string &name) const
    {
        if (!acceptable_name(name))
            return "";
        std::string joined = config.dir + "/" + name;
        char real[PATH_MAX];
        if (::realpath(joined.c_str(), real) == nullptr)
            return "";
        std::string path = real;
        // Compared after realpath has followed the links, so a link that leads out of DIR is
        // refused though its name is acceptable. The slash after root matters: without it a root
        // of /srv/mov would let in /srv/movies/a.avi.
        if (path.compare(0, root.size() + 1, root + "/") != 0)
            return "";
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return "";
        return path;
    }

    std::shared_ptr<movie_walk> walk_of(const std::string &name, const std::string &path)
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        auto &w = cache[name];
        // A new name has a null entry here. Another path means that the name now leads to another
        // file, so it gets a fresh walk; requests still using the old one keep it alive by their
        // shared_ptr.
        if (!w || w->path() != path)
            w = std::make_shared<movie_walk>(path);
        return w;
    }

    void forget(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        cache.erase(name);
        tables.erase(std::remove(tables.begin(), tables.end(), name), tables.end());
    }

    // Notes that name's chunk table is in use; drops the oldest beyond KEPT_TABLES.
    void used_table(const std::string &name)
    {
        // Walks are only gathered under the lock and drop their tables after it is released, so
        // that other requests' lookups do not wait for forget_chunks.
        std::vector<std::shared_ptr<movie_walk>> drop;
        {
            std::lock_guard<std::mutex> lock(cache_mutex);
            tables.erase(std::remove(tables.begin(), tables.end(), name), tables.end());
            tables.push_back(name);
            // The name in use was just moved to the back, so the front is the one used longest
            // ago; a 33rd name pushes it out.
            while (tables.size() > KEPT_TABLES) {
                auto it = cache.find(tables.front());
                if (it != cache.end())
                    drop.push_back(it->second);
                tables.pop_front();
            }
        }
        for (auto &w : drop)
            w->forget_chunks();
    }

    // The movie a request names, walked as it is now; null when there is
    // none (the name refused, the file gone or no movie).
    std::shared_ptr<movie_walk> movie_named(const std::string &name, bool need_chunks)
    {
        std::string path = resolve(name);
        if (path.empty() || !is_avi_name(name)) {
            forget(name);
            return nullptr;
        }
        auto w = walk_of(name, path);
        // Called without cache_mutex held, so a slow walk of one movie does not hold up lookups of
        // the others.
        movie_walk::state st = w->refresh(need_chunks);
        if (st == movie_walk::state::gone || st == movie_walk::state::not_movie) {
            // A file that is there but is no movie keeps its cache entry, until the next movies()
            // drops it.
            if (st == movie_walk::state::gone)
                forget(name);
            return nullptr;
        }
        if (need_chunks)
            used_table(name);
        return w;
    }

    // Every movie under DIR, newest first; the cache loses those gone.
    std::vector<listed> movies()
    {
        std::vector<listed> out;
        std::vector<std::string> names;
        std::error_code ec;
        namespace fs = std::filesystem;
        fs::recursive_directory_iterator it(config.dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::string leaf = it->path().filename().string();
            // Hidden files are not listed and hidden folders not entered, in step with
            // acceptable_name, which refuses such names.
            if (!leaf.empty() && leaf[0] == '.') {
                if (it->is_directory(ec))
                    it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory(ec) || !is_avi_name(leaf))
                continue;
            names.push_back(fs::relative(it->path(), config.dir, ec).generic_string());
        }
        std::vector<std::string> seen;
        for (const std::string &name : names) {
            std::string path = resolve(name);
            if (path.empty())
                continue;
            auto w = walk_of(name, path);
            movie_walk::state st = w->refresh(false);
            if (st == movie_walk::state::gone || st == movie_walk::state::not_movie)
                continue;
            seen.push_back(name);
            out.push_back({name, w->summary()});
        }
        {
            std::lock_guard<std::mutex> lock(cache_mutex);
            // binary_search needs the names sorted. What this pass did not list leaves the cache,
            // files that are no movie included; erase returns the next entry, which keeps the
            // loop's iterator valid.
            std::sort(seen.begin(), seen.end());
            for (auto c = cache.begin(); c != cache.end();)
                c = std::binary_search(seen.begin(), seen.end(), c->first) ? std::next(c) : cache.erase(c);
        }
        // Equal times fall back to the name, so the order stays the same from one request to the
        // next.
        std::sort(out.begin(), out.end(), [](const listed &a, const listed &b) {
            return a.s.mtime_ns != b.s.mtime_ns ? a.s.mtime_ns > b.s.mtime_ns : a.name < b.name;
        });
        return out;
    }

    // The first credential found decides alone, in the order address, Bearer header, cookie: a
    // wrong token in the address is refused even when the cookie is right. With no token
    // configured everyone is let in.
    bool allowed(const httplib::Request &req, httplib::Response &res)
    {
        if (config.token.empty())
            return true;
        if (req.has_param("token")) {
            if (!same_secret(req.get_param_value("token"), config.token))
                return false;
            // The cookie lets the page's own requests for images and scripts pass without ?token=
            // in their addresses. The token goes in unescaped, which read_token's limit on its
            // letters allows.
            res.set_header("Set-Cookie",
                           std::string(COOKIE) + "=" + config.token + "; Path=/; HttpOnly; SameSite=Strict");
            return true;
        }
        std::string auth = req.get_header_value("Authorization");
        if (auth.compare(0, 7, "Bearer ") == 0)
            return same_secret(auth.substr(7), config.token);
        return same_secret(cookie_value(req.get_header_value("Cookie"), COOKIE), config.token);
    }

    static void text(httplib::Response &res, int status, const char *message)
    {
        res.status = status;
        res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
    }

    void list_page(httplib::Response &res)
    {
        std::string rows;
        for (const listed &m : movies()) {
            // Escaped for the address here and for the attribute where it is used. The image asks
            // for frame 0, so the movie's first picture is its thumbnail.
            std::string url = url_part(m.name);
            rows += "<li><a href=\"/play/" + html_text(url) + "\"><img loading=\"lazy\" alt=\"\" src=\"/api/frames/" +
                    html_text(url) + "/0\"><span class=\"name\">" + html_text(m.name) +
                    "</span><span class=\"facts\">" + length_text(seconds_of(m.s)) + " &middot; " +
                    std::to_string(m.s.width) + "&times;" + std::to_string(m.s.height) + " &middot; " +
                    size_text(m.s.bytes) + " &middot; " + rate_text(m.s) + " fps" +
                    (m.s.whole ? "" : " &middot; <em>being recorded or cut short</em>") + "</span></a></li>\n";
        }
        if (rows.empty())
            rows = "<li class=\"none\">No movies here yet.</li>\n";
        res.set_content(list_page_html(html_text(config.dir), rows), "text/html; charset=utf-8");
    }

    void play_page(const std::string &name, httplib::Response &res)
    {
        auto w = movie_named(name, false);
        if (!w)
            return text(res, 404, "No such movie");
        res.set_content(player_page_html(html_text(name), movie_json({name, w->summary()})),
                        "text/html; charset=utf-8");
    }

    void frame(const std::string &name, const std::string &number, httplib::Response &res)
    {
        auto w = movie_named(name, true);
        // Cleared only after movie_named, whose system calls may have set it; a value left over
        // would read as an overflow of strtoll. The route passes digits only, so n is never
        // negative.
        errno = 0;
        char *end = nullptr;
        long long n = std::strtoll(number.c_str(), &end, 10);
        if (!w || *end != 0 || errno != 0)
            return text(res, 404, "No such frame");
        movie_file file;
        if (file.open(w->path().c_str()) != 0)
            return text(res, 404, "No such frame");
        // An empty (held) frame, or one that holds no whole image, shows the picture before it.
        std::vector<uint8_t> chunk;
        // Walks back from the frame asked for: if 7 is empty and 6 holds no image, frame 5 is sent
        // for 7. A place that cannot be found or read ends the search with a 404.
        for (long long k = n; k >= 0; --k) {
            frame_place place;
            if (!w->frame(k, &place))
                return text(res, 404, "No such frame");
            if (place.size == 0)
                continue;
            chunk.resize(place.size);
            if (!file.read_all(place.offset, chunk.data(), chunk.size()))
                return text(res, 404, "No such frame");
            std::vector<uint8_t> image = frame_image(chunk.data(), chunk.size());
            if (image.empty())
                continue;
            res.set_header("Cache-Control", "private, max-age=60"); // a file may be replaced under its name
            res.set_content(std::string(image.begin(), image.end()), "image/jpeg");
            return;
        }
        text(res, 404, "No picture at or before this frame");
    }

    void file(const std::string &name, const httplib::Request &req, httplib::Response &res)
    {
        auto w = movie_named(name, false);
        if (!w)
            return text(res, 404, "No such movie");
        // Shared with the provider below, which runs after this function has returned; the file
        // stays open until the library lets the provider go.
        auto in = std::make_shared<movie_file>();
        if (in->open(w->path().c_str()) != 0)
            return text(res, 404, "No such movie");
        int64_t size = in->size();
        // Ranges past the end are cut to it (the library would name bytes
        // that are not there); none that the file can satisfy is a 416.
        httplib::Ranges &ranges = const_cast<httplib::Request &>(req).ranges;
        // The library reads the request's ranges after the handler returns, which is why they are
        // changed in the request itself.
        bool satisfiable = ranges.empty();
        for (httplib::Range &r : ranges) {
            // A negative first means the last r.second bytes, a negative second means up to the
            // end. With a size of 1000, 900-2000 is satisfiable and is cut to 900-999 below, while
            // 1000- asks for nothing that exists. In an empty file no range is satisfiable.
            if (r.first < 0 ? r.second > 0 : r.first < size && (r.second < 0 || r.second >= r.first))
                satisfiable = true;
            if (r.first >= 0 && r.second >= size)
                r.second = ssize_t(size - 1);
        }
        if (!satisfiable) {
            ranges.clear(); // the answer is the message, whole
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return text(res, 416, "No such range in this movie");
        }
        std::string leaf = name.substr(name.find_last_of('/') + 1);
        res.set_header("Content-Disposition", "attachment; filename=\"" + url_part(leaf) + "\"");
        res.set_content_provider(size_t(size), "video/x-msvideo",
                                 [in](size_t offset, size_t length, httplib::DataSink &sink) {
                                     // Sends one block and returns; the library calls again with
                                     // the offset moved on until the length is sent. false, for a
                                     // read that fails or finds no bytes, as when the file has
                                     // shrunk, breaks the transfer off.
                                     std::vector<char> block(std::min(length, FILE_BLOCK));
                                     int64_t got = in->read_at(int64_t(offset), block.data(), block.size());
                                     if (got <= 0)
                                         return false;
                                     return sink.write(block.data(), size_t(got));
                                 });
    }

    void routes()
    {
        // The library takes ownership of the pool and deletes it.
        http.new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
        http.set_read_timeout(IO_SECONDS, 0);
        http.set_write_timeout(IO_SECONDS, 0);
        // A kept connection holds one of the THREADS workers while it idles, so a short timeout
        // gives the worker back to those waiting.
        http.set_keep_alive_timeout(IO_SECONDS);
        http.set_keep_alive_max_count(1000);
        http.set_payload_max_length(64 * 1024);
        // Runs before any route. The token is tested first, so a POST without it gets 401 and not
        // 405; Handled ends the request here, Unhandled passes it on to the routes.
        http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            if (!allowed(req, res)) {
                res.set_header("WWW-Authenticate", "Bearer");
                text(res, 401, "This server needs its token: add ?token= to the address");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.method != "GET" && req.method != "HEAD") {
                res.set_header("Allow", "GET, HEAD");
                text(res, 405, "Only GET and HEAD are served");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        http.Get("/", [this](const httplib::Request &, httplib::Response &res) { list_page(res); });
        http.Get("/style.css", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(style_css(), "text/css; charset=utf-8");
        });
        http.Get("/player.js", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(player_js(), "text/javascript; charset=utf-8");
        });
        http.Get("/api/movies", [this](const httplib::Request &, httplib::Response &res) {
            std::string out = "[";
            for (const listed &m : movies())
                out += (out.size() > 1 ? "," : "") + movie_json(m);
            res.set_content(out + "]\n", "application/json");
        });
        http.Get(R"(/api/movies/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
            std::string name = req.matches[1];
            auto w = movie_named(name, false);
            if (!w)
                return text(res, 404, "No such movie");
            res.set_content(movie_json({name, w->summary()}) + "\n", "application/json");
        });
        // The first group is greedy, so the last slash parts name and number: a/b.avi/12 gives
        // "a/b.avi" and "12".
        http.Get(R"(/api/frames/(.+)/([0-9]+))", [this](const httplib::Request &req, httplib::Response &res) {
            frame(req.matches[1], req.matches[2], res);
        });
        http.Get(R"(/play/(.+))",
                 [this](const httplib::Request &req, httplib::Response &res) { play_page(req.matches[1], res); });
        http.Get(R"(/files/(.+))",
                 [this](const httplib::Request &req, httplib::Response &res) { file(req.matches[1], req, res); });
        http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            // Only an answer without a body is filled in, so that a handler's own text, such as
            // "No such frame", stays.
            if (res.body.empty() && res.status == 404)
                text(res, 404, "Not found");
        });
    }
};

movie_server::movie_server(const serve_config &config) : impl_(std::make_unique<impl>())
{
    impl_->config = config;
    impl_->routes();
}

movie_server::~movie_server() = default;

int movie_server::bind(std::string *error)
{
    char real[PATH_MAX];
    struct stat st;
    if (::realpath(impl_->config.dir.c_str(), real) == nullptr || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = impl_->config.dir + " is no folder" + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
        return -1;
    }
    impl_->root = real;
    // A relative DIR is made absolute here, so resolve and movies() work from the same folder as
    // root.
    impl_->config.dir = real;
    int port = impl_->config.port;
    // For port 0 the system chooses, and the chosen port is put into port inside the test; a
    // failure there is not above 0. The caller gets the port really in use.
    bool ok = port == 0 ? (port = impl_->http.bind_to_any_port(impl_->config.bind)) > 0
                        : impl_->http.bind_to_port(impl_->config.bind, port);
    if (!ok) {
        *error = "cannot listen on " + impl_->config.bind + " port " + std::to_string(impl_->config.port) + ": " +
                 std::strerror(errno != 0 ? errno : EADDRINUSE);
        return -1;
    }
    return port;
}

void movie_server::run()
{
    impl_->http.listen_after_bind();
}

void movie_server::stop()
{
    impl_->http.stop();
}

namespace {

bool read_token(const char *path, std::string *token, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot read the token file ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Blanks at both ends are dropped, so the newline an editor leaves at the end of the file is
    // not part of the token.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    text = text.substr(start);
    // Letters that pass through an address and a cookie unchanged.
    bool plain = text.size() >= 8;
    for (unsigned char c : text)
        plain = plain && (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~');
    if (!plain) {
        *error = std::string("the token file ") + path +
                 " must hold one token of at least 8 letters, digits, '-', '_', '.' or '~'";
        return false;
    }
    *token = text;
    return true;
}

} // namespace

int serve_command(const command_line &args)
{
    const command &serve = *find_command("serve");
    serve_config config;
    std::vector<const char *> names = args.operands();
    if (names.size() != 1)
        return refuse_usage(serve, names.empty() ? "Which folder?" : "One folder only");
    const char *dir = names[0];
    if (const char *bind = args.value("--bind"))
        config.bind = bind;
    if (const char *text = args.value("--port")) {
        char *end = nullptr;
        long port = std::strtol(text, &end, 10);
        // The rest left at end refuses "80x". 0 is allowed and lets bind take a free port.
        if (*text == '\0' || *end != '\0' || port < 0 || port > 65535)
            return refuse_usage(serve, std::string("Illegal value for --port: ") + text);
        config.port = int(port);
    }
    std::string token_file = args.value("--token-file") != nullptr ? args.value("--token-file") : "";
    if (config.bind.empty())
        return refuse_usage(serve, "--bind needs an address");
    if (!loopback(config.bind) && token_file.empty())
        return refuse_usage(serve, "Listening on " + config.bind +
                                       " needs --token-file FILE: anyone who can reach it could watch");
    std::string error;
    if (!token_file.empty() && !read_token(token_file.c_str(), &config.token, &error)) {
        warn("%s\n", error.c_str());
        return STATUS_USAGE;
    }
    config.dir = dir;

    // SIGINT and SIGTERM are taken by one thread that stops the server;
    // blocked before the server's threads start, so that they inherit it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the browser has closed then fails with an error and does not end the
    // process.
    signal(SIGPIPE, SIG_IGN);

    movie_server server(config);
    int port = server.bind(&error);
    if (port < 0) {
        warn("%s\n", error.c_str());
        return STATUS_FAILED;
    }
    // An IPv6 address needs brackets before the port: ::1 becomes [::1].
    std::string host = config.bind.find(':') != std::string::npos ? "[" + config.bind + "]" : config.bind;
    out("Serving %s at http://%s:%d/%s\n", dir, host.c_str(), port,
        config.token.empty() ? "" : " (open it with ?token= and the token of the token file)");
    out("Press Ctrl+C to stop.\n");
    std::fflush(stdout);
    // sigwait takes a signal that is blocked, so stop is called from an ordinary thread and not
    // from a signal handler, where few calls are allowed.
    std::thread watcher([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        server.stop();
    });
    // Blocks until the server stops, by the watcher or by itself. The watcher is joined in both
    // cases, since destroying a thread that is still joinable would end the process.
    server.run();
    // The server stopped by itself (it cannot listen any more): wake the watcher.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    return 0;
}
