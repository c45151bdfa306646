// liburing's calls that the reads in flight make, in a table beside the
// platform's (syscalls.h, every other call of the converter's): only the
// converter links liburing. A test build changes an entry (to refuse
// io_uring, as a seccomp policy does); the released program keeps
// liburing's own. Each gives the negated error where liburing gives one.
#ifndef STILVAR_FRAME_SYS_H
#define STILVAR_FRAME_SYS_H

#ifndef _WIN32
struct uring_calls {
    int (*queue_init)(unsigned entries, void *ring, unsigned flags); // io_uring_queue_init, ring an io_uring *
    int (*submit)(void *ring);                                       // io_uring_submit
};
extern uring_calls uring_sys;
extern const uring_calls uring_sys_default;
#endif

#endif
