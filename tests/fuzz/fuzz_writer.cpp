// Fuzz target: the writer driven by a sequence of calls decoded from the
// input, with or without audio and with small segments; the movie is then
// checked with the RIFF walker and against the chunks sent.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"

// The library's internals, which these tests look into.
using namespace rivlet::detail;

namespace {

struct reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
};

// A scratch file of this process, removed at exit. Never destroyed, so the
// exit handler can still read its name.
const std::string &scratch_path()
{
    static const std::string *path = [] {
        auto *name = new std::string((std::filesystem::temp_directory_path() / "rivlet-fuzz-XXXXXX").string());
        int fd = ::mkstemp(name->data());
        if (fd >= 0)
            ::close(fd);
        std::atexit([] { std::remove(scratch_path().c_str()); });
        return name;
    }();
    return *path;
}

[[noreturn]] void fault(const std::string &what)
{
    std::fprintf(stderr, "fuzz_writer: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    uint8_t options = in.byte();
    rivl_audio audio = {1 + in.byte() % 2, 8 * (1 + in.byte() % 2), 8000 + 100 * in.byte()};
    int32_t rate = 1 + in.byte() % 60;
    rivl_writer *w = rivl_open(scratch_path().c_str(), 16 * (1 + in.byte()), 16 * (1 + in.byte()), "MJPG", rate,
                               (options & 1) ? &audio : nullptr);
    if (w == nullptr)
        fault("open failed");
    if (options & 2)
        w->segment_size = 64 + 32 * int64_t(in.byte());

    std::vector<std::vector<uint8_t>> sent; // chunks in order, while none failed, as stored
    bool dropped = false;
    // Audio goes out in whole sample blocks; the rest waits for the next call.
    const size_t block_align = (options & 1) ? size_t(audio.channels * audio.bits / 8) : 1;
    bytes carried;
    uint8_t payload[1024];
    for (size_t i = 0; i < sizeof payload; ++i)
        payload[i] = uint8_t(i * 7 + 1);
    for (int ops = 0; in.more() && ops < 400; ++ops) {
        uint8_t op = in.byte();
        switch (op % 7) {
        case 0:
        case 1: {
            int32_t length = 4 * in.byte() + in.byte() % 4;
            if (op % 7 == 0)
                rivl_add_frame(w, payload, length);
            else
                rivl_add_audio(w, payload, length);
            if (dropped)
                break;
            if (op % 7 == 0) { // video is stored padded to four
                sent.push_back(padded(bytes(payload, payload + length)));
                break;
            }
            carried.insert(carried.end(), payload, payload + length);
            size_t whole = carried.size() - carried.size() % block_align;
            if (whole > 0) {
                sent.push_back(bytes(carried.begin(), carried.begin() + long(whole)));
                carried.erase(carried.begin(), carried.begin() + long(whole));
            }
            break;
        }
        case 2: {
            uint32_t bits = in.word();
            float f;
            std::memcpy(&f, &bits, sizeof f);
            rivl_set_framerate(w, f);
            break;
        }
        case 3: {
            char codec[5] = {char(in.byte()), char(in.byte()), char(in.byte()), char(in.byte()), 0};
            rivl_set_codec(w, codec);
            break;
        }
        case 4:
            rivl_set_size(w, int16_t(in.byte() << 8 | in.byte()), int16_t(in.byte() << 8 | in.byte()));
            break;
        case 5:
            rivl_add_frame(w, payload, -1 - in.byte());
            dropped = true;
            break;
        default:
            if (failed(w))
                dropped = true;
            break;
        }
        if (failed(w))
            dropped = true;
    }
    if (failed(w))
        dropped = true;
    if (!dropped && !carried.empty()) { // completed with zero bytes at close
        carried.resize(block_align, 0);
        sent.push_back(carried);
    }
    int closed = rivl_close(w);

    avi_file avi = walk_avi(scratch_path());
    if (!avi.errors.empty())
        fault(avi.errors.front());
    if (avi.chunks.size() > sent.size() + 0 && !dropped)
        fault("more chunks than were sent");
    if (closed == 0 && avi.chunks.size() != sent.size())
        fault("chunks lost without a failure");
    for (size_t i = 0; i < avi.chunks.size() && i < sent.size(); ++i) {
        if (avi.chunk_data(avi.chunks[i]) != sent[i])
            fault("chunk " + std::to_string(i) + " differs from what was sent");
    }
    return 0;
}
