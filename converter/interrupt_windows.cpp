// Interrupts on Windows: the console handler runs on a thread of its own. It
// raises the flag and waits until the main thread has closed the movie; then
// the console's default handling ends the process with its own status.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "interrupt.h"

namespace {

std::atomic<bool> caught{false};
HANDLE movie_closed = nullptr;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    caught = true;
    WaitForSingleObject(movie_closed, INFINITE);
    return FALSE; // the default handler ends the process
}

} // namespace

void catch_interrupts()
{
    movie_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted()
{
    return caught;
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
