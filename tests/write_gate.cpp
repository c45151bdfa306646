/*
 * Puts a test's gate between the writer and the real pwritev: a write passes whole, is cut to the
 * bytes allowed, or fails with EIO. The scope object sets the gate before it swaps the table entry
 * and puts the entry back before it clears the gate. Gate and cut flag are file-wide, so one gate
 * is in force at a time.
 */
#include "write_gate.h"

#ifndef _WIN32
#  include <cerrno>
#  include <utility>

#  include "outfile.h"
#  include "syscalls.h"

using namespace rivlet::detail;
using rivlet::platform::sys;
using rivlet::platform::sys_default;

namespace {

write_gate current;
bool cut = false; // the gate cut the last write short: its rest, the next call, fails

} // namespace

ssize_t gated_write(int fd, const struct iovec *io, int count, off_t offset)
{
    if (cut) {
        cut = false;
        errno = EIO;
        return -1;
    }
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += io[i].iov_len;
    int64_t allowed = current ? current(int64_t(offset), length) : int64_t(length);
    if (allowed >= int64_t(length))
        return sys_default.pwritev(fd, io, count, offset);
    if (allowed <= 0) {
        errno = EIO;
        return -1;
    }
    struct iovec part[OUT_MAX_PARTS];
    int n = 0;
    // With 10 bytes allowed, parts of 6 and 8 bytes go out as 6 and 4.
    for (size_t left = size_t(allowed); n < count && left > 0; ++n) {
        part[n].iov_base = io[n].iov_base;
        part[n].iov_len = io[n].iov_len < left ? io[n].iov_len : left;
        left -= part[n].iov_len;
    }
    ssize_t done = sys_default.pwritev(fd, part, n, offset);
    cut = done > 0;
    return done;
}

void set_write_gate(write_gate gate)
{
    current = std::move(gate);
    cut = false;
}

write_gate_scope::write_gate_scope(write_gate gate)
{
    set_write_gate(std::move(gate));
    sys.pwritev = gated_write;
}

write_gate_scope::~write_gate_scope()
{
    sys.pwritev = sys_default.pwritev;
    set_write_gate(nullptr);
}
#endif
