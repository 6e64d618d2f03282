// Starts a child program, activates its first window and waits for it to end.

#include "launch_sequence.h"

#include "failed_start.h"
#include "shell_start.h"
#include "system_libraries.h"

// A direct start of a program that needs administrator rights fails with this
// code; MinGW-w64's headers do not define it.
#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L
#endif

BOOL CALLBACK ActivateIfOwnedByThread(HWND hwnd, LPARAM lParam)
{
    DWORD dwWndProcessId = 0;
    // The result is the creating thread; the process id is not needed, since a
    // window is matched on its thread alone.
    DWORD dwWndThreadId = GetWindowThreadProcessId(hwnd, &dwWndProcessId);
    if (dwWndThreadId != static_cast<DWORD>(lParam))
        return TRUE;

    SetForegroundWindow(hwnd);
    ShowWindow(hwnd, SW_SHOW);
    return FALSE;
}

BOOL ActivateWindowOfThread(DWORD threadId)
{
    return EnumWindows(ActivateIfOwnedByThread, static_cast<LPARAM>(threadId));
}

int LaunchAndWait(const char *applicationPath, const char *workingDirectory)
{
    // Before anything can load a DLL by name: none from the launcher's folder.
    RestrictDllSearchToSystemFolder();

    // Ask the child to show itself normally, whatever show state the launcher
    // was started with.
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOW;

    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));

    // With no command line the child's command line is its application path.
    // Both paths are relative to the current directory; no search path is used.
    if (!CreateProcessA(applicationPath, nullptr, nullptr, nullptr, FALSE, 0,
                        nullptr, workingDirectory, &si, &pi)) {
        // Only the shell can have Windows ask for consent and start the child.
        if (GetLastError() == ERROR_ELEVATION_REQUIRED)
            return LaunchThroughShellAndWait(applicationPath, workingDirectory);
        return ReportFailedStart();
    }

    // One pass, at once: a child that has no window yet is simply not activated.
    ActivateWindowOfThread(pi.dwThreadId);

    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return 0;
}
