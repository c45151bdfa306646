// Allocation failures inside the writer, injected by replacing the C
// allocator of this test program: the n-th allocation after arming fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "riff_walker.h"
#include "rivlet.h"
#include "test_util.h"

extern "C" {
// glibc's own entry points: the replacements below reach the real allocator through them, since
// calling malloc from malloc would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}

namespace {
int allocations_left = -1; // -1: never fail

// Counts down and fails once. Armed with 2, two calls pass (2 to 1, 1 to 0), the third fails and
// leaves -1, which disarms it again.
bool fail_now()
{
    if (allocations_left < 0)
        return false;
    return allocations_left-- == 0;
}
} // namespace

extern "C" void *malloc(size_t n)
{
    return fail_now() ? nullptr : __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size)
{
    return fail_now() ? nullptr : __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n)
{
    // A failed realloc must leave the old block valid, so p is not touched here.
    return fail_now() ? nullptr : __libc_realloc(p, n);
}

namespace {

TEST(writer_memory, open_without_memory_creates_nothing)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    for (int n = 0;; ++n) {
        allocations_left = n;
        rivl_writer *w = rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr);
        // Below zero means the failure fired during rivl_open. Read it before the reset on the
        // next line, which would make every round look injected. Zero or more means the open
        // needed at most n allocations, so the loop has covered each of them and ends.
        bool injected = allocations_left < 0;
        allocations_left = -1;
        if (!injected) {
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(rivl_close(w), 0);
            break;
        }
        EXPECT_EQ(w, nullptr) << "allocation " << n << " failed";
        EXPECT_FALSE(file_exists(path)) << "allocation " << n << " failed";
        ASSERT_LT(n, 20);
    }
}

TEST(writer_memory, index_that_cannot_grow_drops_the_chunk)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    uint8_t b[4] = {1, 2, 3, 4};
    for (int i = 0; i < 1023; ++i)
        rivl_add_frame(w, b, 4);
    // Zero fails the very next allocation; disarming straight after the call keeps the failure
    // away from later ones.
    allocations_left = 0;
    rivl_add_frame(w, b, 4); // needs the index to grow
    allocations_left = -1;
    rivl_add_frame(w, b, 4);
    // The 1023 frames of the loop are all the file holds: the later frame, added with memory
    // available again, is absent too, and the close reports the loss.
    EXPECT_EQ(rivl_close(w), -1);
    avi_file avi = walk_avi(path);
    EXPECT_THAT(avi.errors, ::testing::IsEmpty());
    EXPECT_EQ(avi.chunks.size(), 1023u);
}

} // namespace
