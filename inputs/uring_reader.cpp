// Reads in flight through liburing; without it, a reader that never starts.
#include "uring_reader.h"

#ifdef STILVAR_HAVE_LIBURING

#  include <liburing.h>

#  include <fcntl.h>
#  include <sys/stat.h>

#  include <cerrno>
#  include <new>

#  include "frame_sys.h"

namespace {

constexpr uint64_t CANCEL_TAG = ~uint64_t(1); // no frame's tag, nor liburing's own timeout tag
constexpr uint64_t LOOK_UP_TAG = ~uint64_t(2);

io_uring *ring_of(void *ring)
{
    return static_cast<io_uring *>(ring);
}

} // namespace

bool uring_reader::start(unsigned depth, unsigned workers)
{
    if (ring_ != nullptr)
        return true;
    io_uring *ring = new (std::nothrow) io_uring;
    if (ring == nullptr)
        return false;
    // A ring twice the depth: room for the cancellations as well.
    if (uring_sys.queue_init(depth * 2, ring, 0) < 0) { // ENOSYS, EPERM (seccomp, containers), ENOMEM
        delete ring;
        return false;
    }
    // The kernel's workers that take the larger reads (best effort: older
    // kernels keep their own bound).
    unsigned bounds[2] = {workers, 0};
    io_uring_register_iowq_max_workers(ring, bounds);
    ring_ = ring;
    sink_ = new (std::nothrow) struct statx;
    return true;
}

bool uring_reader::read(int fd, unsigned char *data, size_t length, uint64_t tag)
{
    io_uring_sqe *sqe = io_uring_get_sqe(ring_of(ring_));
    if (sqe == nullptr)
        return false;
    io_uring_prep_read(sqe, fd, data, unsigned(length), 0);
    if (length >= WORKER_READ_SIZE)
        io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
    io_uring_sqe_set_data64(sqe, tag);
    ++in_flight_;
    return true;
}

bool uring_reader::look_up(const char *name)
{
    if (sink_ == nullptr)
        return false;
    io_uring_sqe *sqe = io_uring_get_sqe(ring_of(ring_));
    if (sqe == nullptr)
        return false;
    // Every look-up writes the same sink: its bytes are never read.
    io_uring_prep_statx(sqe, AT_FDCWD, name, AT_STATX_DONT_SYNC, STATX_INO, static_cast<struct statx *>(sink_));
    io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
    io_uring_sqe_set_data64(sqe, LOOK_UP_TAG);
    ++in_flight_;
    return true;
}

void uring_reader::submit()
{
    uring_sys.submit(ring_);
}

bool uring_reader::next_done(uint64_t *tag, int64_t *result)
{
    io_uring *ring = ring_of(ring_);
    for (;;) {
        io_uring_cqe *cqe = nullptr;
        // A bound on the wait, so that an interrupt is seen however the
        // signal falls.
        __kernel_timespec wait = {0, 100 * 1000 * 1000};
        int r = io_uring_wait_cqe_timeout(ring, &cqe, &wait);
        if (r < 0 || cqe == nullptr)
            return false;
        uint64_t t = io_uring_cqe_get_data64(cqe);
        int64_t res = cqe->res;
        io_uring_cqe_seen(ring, cqe);
        if (t == CANCEL_TAG)
            continue;
        --in_flight_;
        if (t == LOOK_UP_TAG)
            continue;
        *tag = t;
        *result = res;
        return true;
    }
}

void uring_reader::cancel_all()
{
    if (ring_ == nullptr || in_flight_ == 0)
        return;
    io_uring *ring = ring_of(ring_);
    if (io_uring_sqe *sqe = io_uring_get_sqe(ring)) {
        io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
        io_uring_sqe_set_data64(sqe, CANCEL_TAG);
        uring_sys.submit(ring);
    }
    while (in_flight_ > 0) { // buffered reads of local files end soon, cancelled or not
        io_uring_cqe *cqe = nullptr;
        int r = io_uring_wait_cqe(ring, &cqe);
        if (r == -EINTR)
            continue;
        if (r < 0)
            break;
        if (io_uring_cqe_get_data64(cqe) != CANCEL_TAG)
            --in_flight_;
        io_uring_cqe_seen(ring, cqe);
    }
}

uring_reader::~uring_reader()
{
    if (ring_ == nullptr)
        return;
    cancel_all();
    io_uring_queue_exit(ring_of(ring_));
    delete ring_of(ring_);
    delete static_cast<struct statx *>(sink_);
}

#else

bool uring_reader::start(unsigned, unsigned)
{
    return false;
}

bool uring_reader::read(int, unsigned char *, size_t, uint64_t)
{
    return false;
}

bool uring_reader::look_up(const char *)
{
    return false;
}

void uring_reader::submit() {}

bool uring_reader::next_done(uint64_t *, int64_t *)
{
    return false;
}

void uring_reader::cancel_all() {}

uring_reader::~uring_reader() = default;

#endif
