// Entry point of the Windows DLL: reports success and does nothing else.
// ELF and Mach-O shared libraries have no such entry point, so elsewhere this
// file compiles to nothing.
#ifdef _WIN32
#  include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
