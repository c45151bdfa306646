// Interrupts on Windows: the console handler runs on a thread of its own. It
// raises the flag and waits until the main thread has closed the movie; then
// the console's default handling ends the process with its own status.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "interrupt.h"

namespace {

std::atomic<bool> caught{false};
std::atomic<bool> ctrl_c{false};
HANDLE movie_closed = nullptr;
HANDLE main_thread = nullptr; // whose blocking read of standard input the handler cancels

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    ctrl_c = event != CTRL_CLOSE_EVENT;
    caught = true;
    if (main_thread != nullptr)
        CancelSynchronousIo(main_thread); // a read of a pipe does not return on Ctrl-C by itself
    WaitForSingleObject(movie_closed, INFINITE);
    return FALSE; // the default handler ends the process
}

} // namespace

void catch_interrupts()
{
    movie_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted()
{
    return caught;
}

bool interrupted_by_ctrl_c()
{
    return ctrl_c;
}

void end_by_interrupt()
{
    std::fflush(nullptr);
    SetEvent(movie_closed);
    // The console handler's thread ends the process; should it not, end it
    // with the status the console gives an interrupted program.
    Sleep(5000);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}
