// Runs of chunks taken from another movie file: every chunk byte for byte
// and indexed where it lies, a long run on its source's block offsets, and
// the same bytes whichever way the system copies (or refuses to).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "chunk_run.h"
#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "syscalls.h"
#include "test_util.h"

using namespace rivlet::detail;
using rivlet::platform::sys;
using rivlet::platform::sys_default;

namespace {

// What a case does to the system calls: none leaves them alone, clone_only replaces ioctl, and the
// others replace copy_file_range as well.
enum class refusal { none, clone_only, exdev, einval, eopnotsupp, short_copy, enospc };

// Read by refusing_copy at the call, so it has to be set before the copy runs; 0 asks for a short
// copy instead of an error.
int refused_errno = 0;
ssize_t refusing_copy(int, off_t *, int, off_t *, size_t, unsigned)
{
    if (refused_errno == 0)
        return 0; // a short copy: nothing more
    errno = refused_errno;
    return -1;
}
// Fails whatever the request, so a clone asked for through ioctl is turned down and the run has to
// be copied another way.
int refusing_ioctl(int, unsigned long, void *)
{
    errno = EOPNOTSUPP;
    return -1;
}

struct run_case {
    const char *name;
    int32_t frame_size; // of every source frame but the odd ones (a size + 1 every third)
    int32_t frames;     // in the source
    int32_t first, end; // the run: source chunks first..end
    int32_t before;     // frames added one by one before the run
    // Put into the writer once it is open; a value other than the default has to be small enough
    // to split the run, as the last check wants more than one RIFF then.
    int64_t segment_size;
    refusal refused;
    bool filler; // whether a JUNK chunk goes before the run
};

TEST(chunk_run, chunks_byte_for_byte_where_the_index_says)
{
    // The short runs stay under 64 KiB: chunks 2 to 19 of about 3000 bytes come to some 54 KB, so
    // no filler is due. The aligned case needs none either, because both movies are opened alike
    // and the run starts with chunk 0 in each.
    const run_case cases[] = {
        {"long run, unaligned", 30000, 40, 3, 37, 1, DEFAULT_SEGMENT_SIZE, refusal::none, true},
        {"long run already aligned", 30000, 40, 0, 40, 0, DEFAULT_SEGMENT_SIZE, refusal::none, false},
        {"run shorter than 64 KiB", 3000, 40, 2, 20, 1, DEFAULT_SEGMENT_SIZE, refusal::none, false},
        {"run inside one block", 100, 40, 5, 9, 2, DEFAULT_SEGMENT_SIZE, refusal::none, false},
        {"run across segments", 30000, 60, 1, 59, 3, 400000, refusal::none, true},
        {"clone refused", 30000, 40, 3, 37, 1, DEFAULT_SEGMENT_SIZE, refusal::clone_only, true},
        {"across file systems", 30000, 40, 3, 37, 1, DEFAULT_SEGMENT_SIZE, refusal::exdev, true},
        {"no range copy allowed", 30000, 40, 3, 37, 1, DEFAULT_SEGMENT_SIZE, refusal::einval, true},
        {"range copy not supported", 30000, 40, 3, 37, 1, DEFAULT_SEGMENT_SIZE, refusal::eopnotsupp, true},
        {"short range copy", 30000, 40, 3, 37, 1, DEFAULT_SEGMENT_SIZE, refusal::short_copy, true},
    };
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string source = dir / "source.avi", made = dir / "made.avi";
        std::vector<bytes> frames;
        rivl_writer *s = rivl_open(source.c_str(), 32, 32, "MJPG", 25, nullptr);
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < c.frames; ++i) {
            // Frames 0, 3, 6 and so on get an odd size, 30001 instead of 30000, so the run also
            // holds chunks that RIFF pads to an even length.
            frames.push_back(chunk_bytes(i, c.frame_size + (i % 3 == 0 ? 1 : 0)));
            rivl_add_frame(s, frames.back().data(), int32_t(frames.back().size()));
        }
        ASSERT_EQ(rivl_close(s), 0);
        avi_file in = walk_avi(source);
        ASSERT_EQ(in.chunks.size(), size_t(c.frames));

        // The calls are replaced after the source is written and walked, so a refusal touches the
        // made movie alone.
        if (c.refused != refusal::none) {
            sys.ioctl = refusing_ioctl;
            if (c.refused != refusal::clone_only) {
                refused_errno = c.refused == refusal::exdev        ? EXDEV
                                : c.refused == refusal::einval     ? EINVAL
                                : c.refused == refusal::eopnotsupp ? EOPNOTSUPP
                                                                   : 0;
                sys.copy_file_range = refusing_copy;
            }
        }
        rivl_writer *w = rivl_open(made.c_str(), 32, 32, "MJPG", 25, nullptr);
        ASSERT_NE(w, nullptr);
        w->segment_size = c.segment_size;
        std::vector<bytes> expected;
        for (int i = 0; i < c.before; ++i) {
            expected.push_back(chunk_bytes(100 + i, 50 + 2 * i));
            rivl_add_frame(w, expected.back().data(), int32_t(expected.back().size()));
        }
        std::vector<uint32_t> entries;
        for (int i = c.first; i < c.end; ++i) {
            entries.push_back(in.chunks[size_t(i)].size);
            expected.push_back(frames[size_t(i)]);
        }
        int fd = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Where the run would begin without a filler; it must be taken before add_chunk_run moves
        // the output on.
        int64_t position = out_position(w->file);
        EXPECT_TRUE(add_chunk_run(w, fd, in.chunks[size_t(c.first)].offset, entries.data(), int32_t(entries.size())));
        ::close(fd);
        ASSERT_EQ(rivl_close(w), 0);
        sys = sys_default;

        avi_file out = walk_avi(made);
        EXPECT_TRUE(out.errors.empty()) << out.errors.front();
        ASSERT_EQ(out.chunks.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            bytes data = out.chunk_data(out.chunks[i]);
            // Anything past the frame's own length is dropped before comparing, so a pad byte
            // would not count as a difference.
            data.resize(expected[i].size());
            EXPECT_EQ(data, expected[i]) << "chunk " << i;
        }
        const avi_chunk &first = out.chunks[size_t(c.before)];
        // A JUNK chunk ahead of the run pushes its first chunk past position; without one the two
        // are equal.
        EXPECT_EQ(first.offset != position, c.filler);
        if (c.filler) {
            // Equal remainders let whole blocks be shared: a source chunk at 4096 * 5 + 300 has to
            // land at some 4096 * n + 300.
            EXPECT_EQ(first.offset % 4096, in.chunks[size_t(c.first)].offset % 4096);
        }
        EXPECT_EQ(out.riffs.size() > 1, c.segment_size != DEFAULT_SEGMENT_SIZE);
    }
}

// A range copy that fails for another reason than a refusal latches as a
// failed write does: the movie is cut back to what reached the file.
TEST(chunk_run, a_failed_range_copy_latches)
{
    scratch_dir dir;
    std::string source = dir / "source.avi", made = dir / "made.avi";
    rivl_writer *s = rivl_open(source.c_str(), 32, 32, "MJPG", 25, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> entries;
    for (int i = 0; i < 20; ++i) {
        bytes frame = chunk_bytes(i, 40000);
        rivl_add_frame(s, frame.data(), int32_t(frame.size()));
        entries.push_back(40000);
    }
    ASSERT_EQ(rivl_close(s), 0);
    avi_file in = walk_avi(source);

    sys.ioctl = refusing_ioctl;
    // ENOSPC says the disk is full, so trying another way to copy would not help; the run must
    // fail rather than fall back.
    refused_errno = ENOSPC;
    sys.copy_file_range = refusing_copy;
    rivl_writer *w = rivl_open(made.c_str(), 32, 32, "MJPG", 25, nullptr);
    ASSERT_NE(w, nullptr);
    bytes one = chunk_bytes(7, 100);
    rivl_add_frame(w, one.data(), int32_t(one.size()));
    int fd = ::open(source.c_str(), O_RDONLY);
    EXPECT_FALSE(add_chunk_run(w, fd, in.chunks[0].offset, entries.data(), int32_t(entries.size())));
    ::close(fd);
    EXPECT_EQ(rivl_error(w), ENOSPC);
    EXPECT_EQ(rivl_close(w), -1);
    sys = sys_default;
    avi_file out = walk_avi(made);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_GE(out.chunks.size(), 1u); // the frame before the run at least
    // All 21 chunks, one frame and a run of 20, would mean the failed copy was counted as done.
    EXPECT_LT(out.chunks.size(), 21u);
}

} // namespace
