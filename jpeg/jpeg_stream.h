// Splits a byte stream (a pipe, a multipart HTTP body, a capture tool's
// output) into the JPEG images it carries, each from its SOI to its EOI,
// unchanged. Whatever stands between two images (boundaries, part headers,
// CRLFs, fill bytes, stray text) is skipped.
//
// An image's end is found by the marker walk's one rule (marker_walk.h), not
// by looking for FF D9: every segment before and between scans is skipped by its length (an
// Exif thumbnail in APP1 holds an EOI of its own, a progressive image has
// tables and scans after its first scan), and in entropy-coded data only FF
// followed by a byte other than 00, FF and D0..D7 is a marker.
//
// One image is held at a time, with the read buffer around it: memory stays
// at the largest image plus a few MiB however long the stream. Reads are
// large (as much as the buffer has room for); the splitter never reads byte
// by byte.
#ifndef RIVLET_JPEG_STREAM_H
#define RIVLET_JPEG_STREAM_H

#include <cstddef>
#include <cstdint>

#include "marker_walk.h"

namespace rivlet {

// Reads up to length bytes into buffer: the count, 0 at the end of the
// input, or -1 with errno set. A read cut short by a signal returns -1 with
// EINTR, so that the splitter can ask whether to stop. The caller puts its
// input in binary mode first (on Windows, _setmode(_fileno(stdin),
// _O_BINARY)); there a ReadFile that the console handler cancelled
// (ERROR_OPERATION_ABORTED) is EINTR, and a pipe whose writer has closed
// (ERROR_BROKEN_PIPE) is the end, 0.
using stream_read_fn = int64_t (*)(void *context, unsigned char *buffer, size_t length);

// Whether the run is to stop; asked after every read that gave EINTR, before
// that read is tried again. Null: never.
using stream_interrupted_fn = bool (*)(void *context);

enum class stream_event {
    image,           // a whole image: data and size, valid until the next call
    dropped,         // an image broke off (a new SOI, or a marker that cannot stand there); size bytes dropped
    too_large,       // an image grew beyond the limit; the stream ends here
    incomplete_last, // the input ended inside an image; size bytes dropped; the stream ends here
    interrupted,     // a read gave EINTR and the interrupted check said stop; size bytes of an image held
    read_error,      // a read failed with error; size bytes of an image held; the stream ends here
    no_memory,       // the buffer could not grow for an image; the stream ends here
    end,             // the end of the input (also every call after one that ended the stream)
};

struct stream_item {
    stream_event event;
    const unsigned char *data; // image: its first byte (an SOI)
    size_t size;               // bytes of the image (see each event)
    int64_t number;            // the image's number in the stream, counting every image begun, from 1; 0 for none
    uint64_t offset;           // the stream offset of the image's first byte
    int error;                 // read_error: the errno of the failed read
};

struct jpeg_stream {
    // limit: the size of the largest image to accept, in bytes.
    jpeg_stream(stream_read_fn read, void *context, size_t limit, stream_interrupted_fn interrupted = nullptr);
    ~jpeg_stream();
    jpeg_stream(const jpeg_stream &) = delete;
    jpeg_stream &operator=(const jpeg_stream &) = delete;

    // The next image or event. After interrupted, calling again goes on
    // where the stream stopped; after too_large, incomplete_last,
    // read_error, no_memory and end, every call gives end.
    stream_item next();

    // The bytes skipped between images so far (not counting dropped ones).
    uint64_t skipped() const { return skipped_; }

  private:
    enum class state { between, image };
    enum class fill { ok, end, interrupted, error, no_memory };

    fill more(size_t want);
    stream_item item(stream_event event, size_t size) const;
    // A whole SOI and marker held from begin_ + from on; null when none.
    const unsigned char *next_soi(size_t from) const;

    stream_read_fn read_;
    void *context_;
    stream_interrupted_fn interrupted_;
    size_t limit_;
    unsigned char *buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t begin_ = 0; // the held bytes are [begin_, end_): an image from its SOI, or what follows the last one
    size_t end_ = 0;
    size_t handed_ = 0; // bytes from begin_ given out by the last call, released by the next
    marker_walk walk_;  // in an image: where the walk stands, from begin_
    state state_ = state::between;
    bool input_ended_ = false;
    bool finished_ = false;
    int error_ = 0;
    int64_t number_ = 0;
    uint64_t offset_ = 0; // the stream offset of begin_
    uint64_t skipped_ = 0;
};

} // namespace rivlet

// The callers' names.
using rivlet::jpeg_stream;
using rivlet::stream_event;
using rivlet::stream_interrupted_fn;
using rivlet::stream_item;
using rivlet::stream_read_fn;

#endif
