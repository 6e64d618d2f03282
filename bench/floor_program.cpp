// The floor a launcher is measured against: a GUI program that loads the same
// system DLLs and walks the top-level windows once, as a launcher's activation
// pass does, and starts nothing. Given a number of milliseconds on its command
// line, it then stays that long, so that its memory can be read.

#include <windows.h>

#include <cstdlib>

static BOOL CALLBACK VisitWindow(HWND, LPARAM) { return TRUE; }

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
    EnumWindows(VisitWindow, 0);
    const unsigned long holdMs = std::strtoul(commandLine, nullptr, 10);
    if (holdMs != 0)
        Sleep(static_cast<DWORD>(holdMs));
    return 0;
}
