// The tests' way into the writer's low-level writes: a stand-in for pwritev
// in the platform's system-call table (sys.pwritev) that lets through only as much of
// each write as a gate allows. A write cut short fails with EIO at its next
// call, as a full disk's does, so the writer sees one write that wrote part
// of its bytes and failed. POSIX systems only: the table is theirs.
#ifndef RIVLET_WRITE_GATE_H
#define RIVLET_WRITE_GATE_H

#ifndef _WIN32
#  include <sys/types.h>
#  include <sys/uio.h>

#  include <cstddef>
#  include <cstdint>
#  include <functional>

// Called before each write with its offset and length; returns how many of
// those bytes may reach the file before the write fails (length or more lets
// it through whole). It may also end the process or look at the file.
using write_gate = std::function<int64_t(int64_t offset, size_t length)>;

// The stand-in, which asks the gate set last.
ssize_t gated_write(int fd, const struct iovec *io, int count, off_t offset);
void set_write_gate(write_gate gate);

// Puts gated_write with gate into the table for the life of the object, then
// the system's pwritev back.
struct write_gate_scope {
    explicit write_gate_scope(write_gate gate);
    ~write_gate_scope();
    write_gate_scope(const write_gate_scope &) = delete;
    write_gate_scope &operator=(const write_gate_scope &) = delete;
};
#endif

#endif
