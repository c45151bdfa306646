// The splitter of a JPEG byte stream: real images of different kinds,
// multipart bodies, garbage, broken and truncated images, read errors and
// interrupts, each input fed whole and in small pieces.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jpeg_stream.h"

namespace {

using namespace std::string_literals;

std::string fixture(const char *name)
{
    std::ifstream in(std::string(RIVLET_STREAM_DATA) + "/" + name, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty())
        ADD_FAILURE() << "fixture " << name << " is missing";
    return data;
}

const std::string baseline = fixture("baseline.jpg");
const std::string progressive = fixture("progressive.jpg");
const std::string exif = fixture("exif.jpg");       // an APP1 thumbnail with its own SOI and EOI
const std::string restart = fixture("restart.jpg"); // RST markers in the scan
const std::string fill = fixture("fill.jpg");       // FF fill bytes before markers, odd length

// A multipart/x-mixed-replace body as an IP camera sends it and curl writes it.
std::string multipart(const std::vector<std::string> &images)
{
    std::string body;
    for (const std::string &image : images)
        body += "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(image.size()) +
                "\r\n\r\n" + image + "\r\n";
    return body + "--myboundary--\r\n";
}

// The input with a stray byte right after the segment that ends at offset at.
std::string with_byte_at(const std::string &image, size_t at)
{
    return image.substr(0, at) + "x" + image.substr(at);
}

// What a row expects: an image (its bytes) or another event (its size; for
// too_large no size, it depends on how much was read).
struct expected {
    stream_event event;
    std::string bytes;
    size_t size;
};

expected image(const std::string &bytes)
{
    return {stream_event::image, bytes, bytes.size()};
}

expected event(stream_event e, size_t size = 0)
{
    return {e, std::string(), size};
}

// Feeds input in pieces of at most piece bytes; fails with EIO once
// fail_after bytes are given. With eintr, every other read first fails with
// EINTR, and stop is what the interrupted check answers.
struct feeder {
    const std::string *input;
    size_t piece;
    size_t fail_after;
    bool eintr;
    bool stop;
    size_t at = 0;
    int calls = 0;
    int checks = 0;
};

int64_t feed(void *context, unsigned char *buffer, size_t length)
{
    auto *f = static_cast<feeder *>(context);
    EXPECT_GT(length, 0u);
    if (f->eintr && f->calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    if (f->at >= f->fail_after) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min({length, f->piece, f->input->size() - f->at, f->fail_after - f->at});
    std::copy(f->input->data() + f->at, f->input->data() + f->at + n, buffer);
    f->at += n;
    return int64_t(n);
}

bool interrupted(void *context)
{
    auto *f = static_cast<feeder *>(context);
    ++f->checks;
    return f->stop;
}

struct row {
    const char *name;
    std::string input;
    std::vector<expected> events; // before the end
    size_t limit = SIZE_MAX;
    size_t fail_after = SIZE_MAX;
};

// An event first, then n times the same one.
std::vector<expected> many(const expected &each, size_t n, const expected &first)
{
    std::vector<expected> events(n + 1, each);
    events[0] = first;
    return events;
}

bool ends_stream(stream_event e)
{
    return e == stream_event::too_large || e == stream_event::incomplete_last || e == stream_event::read_error ||
           e == stream_event::no_memory || e == stream_event::end;
}

TEST(JpegStream, SplitsStreamsIntoTheirImages)
{
    const std::string kinds = baseline + progressive + exif + restart + fill;
    const std::string cut = baseline.substr(0, baseline.size() - 100); // broken off inside its scan
    const std::string claims_60000 = "\xff\xd8\xff\xe1\xea\x60"
                                     "Exif\0\0 cut"s;
    std::string many_baselines;
    while (many_baselines.size() < 90000)
        many_baselines += baseline;
    const size_t dht = baseline.find("\xff\xc4");
    const size_t after_app1 = 4 + (size_t(uint8_t(exif[4])) << 8 | uint8_t(exif[5]));
    ASSERT_NE(dht, std::string::npos);
    ASSERT_EQ(exif.compare(2, 2, "\xff\xe1"), 0);
    const std::vector<row> rows = {
        // a search for FF D9 would end the Exif image at its thumbnail's EOI
        // and the progressive one after its first scan; a restart marker or a
        // fill byte taken for a marker ends an image early
        {"images of every kind",
         kinds,
         {image(baseline), image(progressive), image(exif), image(restart), image(fill)}},
        {"one image", progressive, {image(progressive)}},
        {"empty input", "", {}},
        {"no image at all", "--myboundary\r\n\r\n\xff\xd8 text \xff\x00\xff"s, {}},
        // the boundaries, part headers and CRLFs between the parts are skipped
        {"multipart body",
         multipart({exif, baseline, progressive}),
         {image(exif), image(baseline), image(progressive)}},
        // FF bytes, an SOI not followed by a marker, text and zeros between
        // images start no image
        {"garbage between images",
         "junk\xff\xff\xff" + baseline + "\r\n\xff\xd8\x00\xff\x00 text"s + std::string(999, '\0') + fill +
             "\xff\xd8 " + restart + "\xff",
         {image(baseline), image(fill), image(restart)}},
        // the next SOI inside the scan ends the image; the next one is whole
        {"broken off by the next SOI",
         cut + exif + baseline,
         {event(stream_event::dropped, cut.size()), image(exif), image(baseline)}},
        {"broken off by a marker that cannot stand in a scan",
         cut + "\xff\x05 rest" + progressive,
         {event(stream_event::dropped, cut.size()), image(progressive)}},
        // a byte where the marker after the APP0 segment must stand: the
        // APP0 may have been cut short, so its bytes are searched again
        {"broken off between segments",
         with_byte_at(baseline, 20) + restart,
         {event(stream_event::dropped, 2), image(restart)}},
        // an image cut inside a segment costs only itself: the parse jumped
        // by the segment's length past the images after it, so they are
        // searched again from its last real marker
        {"an APP1 that claims more than the stream holds",
         claims_60000 + baseline + exif + restart,
         {event(stream_event::dropped, 2), image(baseline), image(exif), image(restart)}},
        {"an APP1 that claims the bytes of the next images", claims_60000 + many_baselines,
         many(image(baseline), many_baselines.size() / baseline.size(), event(stream_event::dropped, 2))},
        {"cut inside its DHT",
         baseline.substr(0, dht + 30) + restart + baseline,
         {event(stream_event::dropped, dht), image(restart), image(baseline)}},
        // the thumbnail inside the Exif segment, which a real marker
        // followed, is no image of the stream
        {"cut after its Exif segment",
         exif.substr(0, after_app1 + 5) + baseline,
         {event(stream_event::dropped, after_app1), image(baseline)}},
        {"truncated last image",
         baseline + progressive.substr(0, 500),
         {image(baseline), event(stream_event::incomplete_last, 500)}},
        {"the input ends after an SOI",
         restart + "\xff\xd8\xff",
         {image(restart), event(stream_event::incomplete_last, 3)}},
        {"a read error inside the second image",
         baseline + exif + baseline,
         {image(baseline), event(stream_event::read_error, 333)},
         SIZE_MAX,
         baseline.size() + 333},
        {"an image at the limit", progressive + baseline, {image(progressive), image(baseline)}, progressive.size()},
        {"an image above the limit",
         baseline + progressive + baseline,
         {image(baseline), event(stream_event::too_large)},
         progressive.size() - 1},
    };
    struct variant {
        size_t piece;
        bool eintr;
        bool stop;
    };
    const variant variants[] = {{SIZE_MAX, false, false}, {1, false, false}, {2, false, false}, {7, false, false},
                                {4093, false, false},     {3, true, false},  {5, true, true}};
    for (const row &r : rows) {
        for (const variant &v : variants) {
            SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(v.piece) +
                         (v.eintr ? v.stop ? ", interrupted" : ", EINTR" : ""));
            feeder f{&r.input, v.piece, r.fail_after, v.eintr, v.stop};
            jpeg_stream stream(feed, &f, r.limit, interrupted);
            size_t matched = 0;
            int64_t number = 0;
            int interrupts = 0;
            stream_item got;
            for (;;) {
                got = stream.next();
                if (got.event == stream_event::interrupted) {
                    ++interrupts;
                    continue; // goes on where it stopped
                }
                if (got.event == stream_event::end)
                    break;
                ASSERT_LT(matched, r.events.size()) << "an event too many: " << int(got.event);
                const expected &want = r.events[matched++];
                ASSERT_EQ(int(got.event), int(want.event)) << "event " << matched;
                EXPECT_EQ(got.number, ++number);
                if (want.event == stream_event::image) {
                    ASSERT_EQ(got.size, want.size) << "image " << got.number;
                    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.data), got.size), want.bytes);
                    EXPECT_EQ(r.input.compare(size_t(got.offset), got.size, want.bytes), 0);
                } else if (want.event != stream_event::too_large) {
                    EXPECT_EQ(got.size, want.size) << "event " << matched;
                }
                // the bytes an image broke off with are the input's from its SOI
                if (want.event == stream_event::dropped || want.event == stream_event::incomplete_last) {
                    EXPECT_EQ(r.input.compare(size_t(got.offset), 2, "\xff\xd8"), 0);
                }
                if (want.event == stream_event::read_error) {
                    EXPECT_EQ(got.error, EIO);
                }
                if (ends_stream(got.event))
                    break;
            }
            EXPECT_EQ(matched, r.events.size()) << "events missing";
            EXPECT_EQ(int(stream.next().event), int(stream_event::end)) << "the stream has ended";
            if (v.eintr) {
                EXPECT_GT(f.checks, 0);
                EXPECT_EQ(interrupts, v.stop ? f.checks : 0) << "an interrupt was swallowed or invented";
            }
        }
    }
}

// Every byte between images is counted as skipped, and none of an image.
TEST(JpegStream, CountsTheBytesBetweenImages)
{
    const std::string gap = multipart({""}); // a part's headers and the closing boundary
    const std::string input = gap + baseline + gap + exif + gap;
    feeder f{&input, 13, SIZE_MAX, false, false};
    jpeg_stream stream(feed, &f, SIZE_MAX);
    while (stream.next().event == stream_event::image) {
    }
    EXPECT_EQ(stream.skipped(), 3 * gap.size());
}

} // namespace
