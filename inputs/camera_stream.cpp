// A camera on the network: one libcurl transfer at a time, read through
// the splitter as standard input is, and asked again after each drop.
#include "camera_stream.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "frame_files.h"
#include "interrupt.h"
#include "read_ahead.h"

#ifdef STILVAR_HAVE_CURL
#  include <curl/curl.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

#ifdef STILVAR_HAVE_CURL
constexpr uint64_t first_bytes_limit = 1 << 20; // a stream with no JPEG image begun in its first MiB is none

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}
#endif

// The prefix must be in lower case: OR with 0x20 lowers the text's letters and leaves ':' and '/'
// unchanged. A text shorter than the prefix fails at its terminating null, which becomes a space,
// so nothing behind it is read.
bool starts_with(const char *text, const char *prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix)
        if ((*text | 0x20) != *prefix)
            return false;
    return true;
}

// Where the user and password of a URL stand: [begin, end) before its '@',
// or begin == end when it has none.
void find_user(const std::string &url, size_t *begin, size_t *end)
{
    size_t scheme = url.find("://");
    *begin = *end = 0;
    if (scheme == std::string::npos)
        return;
    size_t host = scheme + 3;
    // The search for '@' stops where the path, query or fragment begins, so an '@' in those is not
    // taken for the end of a user. Of several before that point the last one counts, so a password
    // that itself contains '@' is covered whole.
    size_t path = url.find_first_of("/?#", host);
    size_t at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
    if (at == std::string::npos || at < host)
        return;
    *begin = host;
    *end = at;
}

#ifdef STILVAR_HAVE_CURL
// Sleeps for seconds, or less when an interrupt comes: false then.
bool wait_for(double seconds)
{
    auto until =
        clock_type::now() + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    while (clock_type::now() < until) {
        if (interrupted())
            return false;
        // Short sleeps let an interrupt end even a long wait within about 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !interrupted();
}
#endif

} // namespace

bool is_camera_url(const char *text)
{
    return starts_with(text, "http://") || starts_with(text, "https://");
}

std::string hidden_url(const std::string &url)
{
    size_t begin = 0, end = 0;
    find_user(url, &begin, &end);
    size_t colon = url.find(':', begin);
    if (begin == end || colon >= end)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(end);
}

// Works on the caller's own bytes, so the result must not be longer than the text. A password of
// three or more characters leaves room for the shown form; one of two would grow by a character,
// so it is starred over at its own length instead. Whoever needs the password must copy the URL
// first.
void wipe_password(char *url)
{
    std::string text = url;
    size_t begin = 0, end = 0;
    find_user(text, &begin, &end);
    size_t colon = text.find(':', begin);
    if (begin == end || colon >= end)
        return;
    std::string shown = hidden_url(text);
    if (shown.size() <= text.size()) { // the shown form, the rest cleared
        std::memcpy(url, shown.c_str(), shown.size());
        // The shown form may be shorter than the text; without this the old tail would remain
        // behind it.
        std::memset(url + shown.size(), 0, text.size() - shown.size());
    } else {
        std::memset(url + colon + 1, '*', end - colon - 1);
    }
}

#ifdef STILVAR_HAVE_CURL

bool camera_input_built()
{
    return true;
}

// One request to the camera and the bytes of its answer.
struct camera_source::connection {
    enum class ending { none, closed, failed, http, silent, no_jpeg };

    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};
    std::string pending; // the body's bytes not yet read
    size_t taken = 0;
    bool answered = false; // the body has begun (or the answer ended without one)
    bool done = false;
    // The first reason found stays: pump fills this in only while it is none.
    ending why = ending::none;
    long status = 0;
    long os_error = 0;
    CURLcode result = CURLE_OK;
    std::string content_type;
    uint64_t body_bytes = 0;
    bool jpeg_begun = false; // an FF D8 seen in the body
    bool last_ff = false;
    double silence;
    clock_type::time_point last_byte = clock_type::now();
    bool idle_turn = false; // the last read gave EINTR for a quiet quarter second, not an interrupt

    connection(const camera_settings &s) : silence(s.silence)
    {
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (multi == nullptr || easy == nullptr) {
            why = ending::failed;
            // Marked as finished, so that neither answered_well nor read goes on to pump with a
            // null handle.
            done = answered = true;
            std::strcpy(error_text, "out of memory");
            return;
        }
        curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
        // Connecting gets the same limit as a silence, turned into milliseconds: 10 s becomes
        // 10000.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(s.silence * 1000));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "stilvar");
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
        if (s.netrc)
            curl_easy_setopt(easy, CURLOPT_NETRC, long(CURL_NETRC_OPTIONAL));
        if (s.cacert != nullptr)
            curl_easy_setopt(easy, CURLOPT_CAINFO, s.cacert);
        // the certificate is always verified: libcurl's default, never turned off
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_multi_add_handle(multi, easy);
    }
    ~connection()
    {
        // libcurl wants the easy handle out of the multi handle before either is cleaned up. The
        // null tests cover a constructor that got only one of the two.
        if (multi != nullptr && easy != nullptr)
            curl_multi_remove_handle(multi, easy);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }
    // libcurl holds this object's address for its callbacks and error text, so a copy would share
    // handles that point back to the first object.
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    static size_t on_header(char *, size_t size, size_t count, void *context)
    {
        // Headers count as life from the camera too, so a slow start of the body is measured from
        // the last header.
        static_cast<connection *>(context)->last_byte = clock_type::now();
        return size * count;
    }

    static size_t on_body(char *data, size_t size, size_t count, void *context)
    {
        auto *c = static_cast<connection *>(context);
        size_t length = size * count;
        c->last_byte = clock_type::now();
        if (!c->answered) {
            c->answered = true;
            curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &c->status);
            char *type = nullptr;
            curl_easy_getinfo(c->easy, CURLINFO_CONTENT_TYPE, &type);
            c->content_type = type != nullptr ? type : "";
            if (c->status / 100 != 2) {
                c->why = ending::http;
                // Taking fewer bytes than were offered makes libcurl end the transfer with a write
                // error; the reason is set beforehand so that pump does not replace it with that
                // error.
                return 0; // ends the transfer
            }
        }
        // last_ff carries over between calls, so a marker split across two chunks, FF at the end
        // of one and D8 at the start of the next, is still found. The scan stops for good at the
        // first marker.
        for (size_t i = 0; i < length && !c->jpeg_begun; ++i) {
            unsigned char b = static_cast<unsigned char>(data[i]);
            c->jpeg_begun = c->last_ff && b == 0xD8;
            c->last_ff = b == 0xFF;
        }
        c->body_bytes += length;
        if (!c->jpeg_begun && c->body_bytes > first_bytes_limit) {
            c->why = ending::no_jpeg;
            return 0;
        }
        c->pending.append(data, length);
        return length;
    }

    // One round of the transfer: what came, or a wait of at most 100 ms.
    void pump()
    {
        int running = 0;
        // The callbacks run inside this call, on this thread, so pending and the other fields need
        // no lock.
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg *m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            done = true;
            result = m->data.result;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
            // An answer without a body never reaches on_body, so its status is looked up here;
            // otherwise an empty 404 would pass for a stream that closed.
            if (!answered) {
                answered = true;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                if (result == CURLE_OK && status / 100 != 2)
                    why = ending::http;
            }
            if (why == ending::none)
                why = result == CURLE_OK ? ending::closed : ending::failed;
        }
        // Waits only when the reader has used up everything. The silence is judged after the
        // transfer had its turn, so bytes that were already waiting renew last_byte first and a
        // slow reader does not cause a drop by itself.
        if (!done && pending.size() == taken) {
            if (seconds_since(last_byte) >= silence) {
                why = ending::silent;
                done = answered = true;
                return;
            }
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }

    // The body's bytes for the splitter: 0 at its end, -1 with EINTR on an
    // interrupt.
    int64_t read(unsigned char *buffer, size_t length)
    {
        const clock_type::time_point asked = clock_type::now();
        for (;;) {
            // Bytes in hand go out before done is looked at, so the end of a transfer does not cut
            // off what it delivered last.
            if (taken < pending.size()) {
                size_t n = std::min(length, pending.size() - taken);
                std::memcpy(buffer, pending.data() + taken, n);
                taken += n;
                return int64_t(n);
            }
            pending.clear();
            taken = 0;
            if (done)
                return 0;
            if (interrupted() || seconds_since(asked) >= 0.25) {
                // Both cases give EINTR; this flag lets stop_reading tell them apart. It is
                // cleared there once used, so one quiet spell gives the loop one turn.
                idle_turn = !interrupted(); // a quarter second without a byte: the loop's turn
                errno = EINTR;
                return -1;
            }
            pump();
        }
    }

    // Why the answer ended, for a line.
    std::string reason() const
    {
        switch (why) {
        case ending::http:
            return "it answered " + std::to_string(status);
        case ending::silent:
            return "no byte for " + std::to_string(int(silence)) + " s";
        case ending::no_jpeg:
            return "no JPEG image in the first MiB of its answer (Content-Type: " +
                   (content_type.empty() ? std::string("none given") : content_type) + ")";
        case ending::closed:
            return "the camera ended the stream";
        case ending::failed:
        case ending::none:
            break;
        }
        // The system's own error says most, then libcurl's text for this transfer; the general
        // text for the result code is left for when both are empty.
        if (os_error != 0)
            return reason_text(int(os_error));
        return error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    }
};

namespace {

int64_t read_camera(void *context, unsigned char *buffer, size_t length)
{
    return static_cast<camera_source::connection *>(context)->read(buffer, length);
}

// A read that gave EINTR: an interrupt stops the splitter, and so does a
// quiet quarter second (the splitter hands the loop its turn, then goes on).
bool stop_reading(void *context)
{
    auto *c = static_cast<camera_source::connection *>(context);
    if (c->idle_turn) {
        c->idle_turn = false;
        return true;
    }
    return interrupted();
}

// Runs a new connection up to its answer: true when its body has begun
// with a status of 2xx.
bool answered_well(camera_source::connection &c)
{
    while (!c.answered) {
        if (interrupted())
            return false;
        c.pump();
    }
    // A short body may have come whole, and ended, before its answer was
    // looked at: what it held is still to be read.
    using ending = camera_source::connection::ending;
    // A 2xx answer that ended with nothing to read counts as a failed attempt, so a camera that
    // keeps closing at once is asked again with growing waits.
    return c.why == ending::none || (c.why == ending::closed && c.taken < c.pending.size());
}

} // namespace

camera_source::camera_source(const camera_settings &settings, input_report &report)
    : settings_(settings), report_(report)
{
    // A static local runs the global set-up once per process, before the first connection is made,
    // however many sources there are.
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialized;
}

// Defined here because the unique_ptr can delete a connection only where its type is complete; the
// header merely declares it.
camera_source::~camera_source() = default;

bool camera_source::open()
{
    connection_ = std::make_unique<connection>(settings_);
    if (answered_well(*connection_)) {
        // The splitter keeps a bare pointer to the connection, so the connection has to outlive
        // it.
        split_ = std::make_unique<jpeg_stream>(read_camera, connection_.get(), size_t(MAX_FRAME_SIZE), stop_reading);
        return true;
    }
    if (interrupted())
        return false;
    const std::string shown = hidden_url(settings_.url);
    report_.say("Cannot record the camera at %s: %s\n", shown.c_str(), connection_->reason().c_str());
    if (connection_->why == connection::ending::http && (connection_->status == 401 || connection_->status == 403))
        report_.say("Give the camera's user and password: user:password@ in the URL, or --netrc with a line for "
                    "its host in ~/.netrc\n");
    return false;
}

// Needs an open that returned true, since that creates the splitter. Images, and events about
// single images, go straight to the caller with their numbers shifted; an ended stream stays
// inside the loop until a new connection answers, so the caller sees one continuous run.
stream_item camera_source::next()
{
    for (;;) {
        stream_item it = split_->next();
        switch (it.event) {
        case stream_event::image:
            began_ = true;
            [[fallthrough]];
        case stream_event::dropped:
        case stream_event::too_large:
        case stream_event::no_memory:
            split_numbers_ = std::max(split_numbers_, it.number);
            it.number += numbered_;
            return it;
        case stream_event::interrupted:
            return it;
        case stream_event::incomplete_last:
        case stream_event::end:
        case stream_event::read_error:
            break;
        }
        if (interrupted()) {
            it.event = stream_event::interrupted;
            return it;
        }
        const std::string shown = hidden_url(settings_.url);
        connection &c = *connection_;
        // A first answer that closed or passed the limit without any JPEG marker is not a camera's
        // stream, and asking again would bring the same, so this ends the run. Once an image has
        // come, such an answer is treated as a drop.
        if (!began_ && !c.jpeg_begun && (c.why == connection::ending::closed || c.why == connection::ending::no_jpeg)) {
            report_.say("No JPEG image from the camera at %s (Content-Type: %s)\n", shown.c_str(),
                        c.content_type.empty() ? "none given" : c.content_type.c_str());
            it.event = stream_event::read_error;
            return it;
        }
        // An image cut off by the drop has used up its number, so later images must not get it
        // again.
        if (it.event == stream_event::incomplete_last)
            split_numbers_ = std::max(split_numbers_, it.number);
        report_.say("The camera's stream broke off (%s); connecting again: %s\n", c.reason().c_str(), shown.c_str());
        // If the broken answer reached number 120, numbered_ grows by 120 and number 1 of the next
        // answer goes out as 121.
        numbered_ += split_numbers_;
        split_numbers_ = 0;
        // Must go before connection_ is replaced below, which destroys the object the splitter
        // reads from.
        split_.reset();
        auto since = clock_type::now();
        // With the default settings the waits are 1, 2, 4, 8, 16 and then 30 s, because 32 is cut
        // to longest_wait. Any failure leads to another attempt, an HTTP error included; only an
        // interrupt gives up.
        for (double wait = settings_.first_wait;; wait = std::min(wait * 2, settings_.longest_wait)) {
            if (!wait_for(wait)) {
                it.event = stream_event::interrupted;
                return it;
            }
            connection_ = std::make_unique<connection>(settings_);
            if (answered_well(*connection_))
                break;
            if (interrupted()) {
                it.event = stream_event::interrupted;
                return it;
            }
        }
        report_.say("The camera is back after %.0f s: %s\n", seconds_since(since), shown.c_str());
        split_ = std::make_unique<jpeg_stream>(read_camera, connection_.get(), size_t(MAX_FRAME_SIZE), stop_reading);
    }
}

#else // built without libcurl

bool camera_input_built()
{
    return false;
}

// Empty, but it completes the type for the unique_ptr's destructor.
struct camera_source::connection {};

camera_source::camera_source(const camera_settings &settings, input_report &report)
    : settings_(settings), report_(report)
{
}

camera_source::~camera_source() = default;

bool camera_source::open()
{
    report_.say("This stilvar is built without libcurl: it records no camera URL\n");
    return false;
}

stream_item camera_source::next()
{
    return stream_item{stream_event::end, nullptr, 0, 0, 0, 0};
}

#endif
