// Interrupts on POSIX systems: a handler that records the signal.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "interrupt.h"

namespace {

volatile sig_atomic_t caught = 0;

extern "C" void on_interrupt(int signal)
{
    if (caught == 0)
        caught = signal; // a second signal, during the close, changes nothing
}

} // namespace

void catch_interrupts()
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    // Each handler runs with the others blocked: two signals pending at once
    // are then seen in the order the kernel takes them, the first one first,
    // where nested handlers would let the second one's run first.
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, s);
    action.sa_flags = 0; // no SA_RESTART: a blocking read returns, and the flag is seen
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited = {};
        if (s == SIGHUP && sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue; // nohup: a hang-up stays ignored
        sigaction(s, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted()
{
    return caught != 0;
}

bool interrupted_by_ctrl_c()
{
    return caught == SIGINT;
}

void end_by_interrupt()
{
    int s = caught;
    signal(s, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, s);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(s);
    std::_Exit(128 + s); // not reached
}
