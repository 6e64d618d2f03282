// Starts a child through the shell and waits for it to end. Used only when a
// direct start is refused because the child needs administrator rights; the
// shell and COM libraries are loaded on this path alone.

#include "shell_start.h"

#include "failed_start.h"
#include "system_libraries.h"

#include <objbase.h>
#include <shellapi.h>

namespace {

using CoInitializeExCall = HRESULT(WINAPI *)(LPVOID, DWORD);
using CoUninitializeCall = void(WINAPI *)();
using ShellExecuteExWCall = BOOL(WINAPI *)(SHELLEXECUTEINFOW *);

// The calls this path needs from the shell and COM libraries.
struct ShellCalls {
    CoInitializeExCall coInitializeEx;
    CoUninitializeCall coUninitialize;
    ShellExecuteExWCall shellExecuteExW;
};

// TRUE when a call that wrote length characters succeeded and did not run out
// of the size it was given; a path that does not fit is an error of its own.
BOOL PathFits(DWORD length, DWORD size)
{
    if (length >= size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    return length != 0;
}

BOOL LoadShellCalls(ShellCalls *calls)
{
    HMODULE ole32 = LoadSystemLibrary("ole32.dll");
    HMODULE shell32 = LoadSystemLibrary("shell32.dll");
    if (!ole32 || !shell32)
        return FALSE;
    calls->coInitializeEx = ProcAddress<CoInitializeExCall>(ole32, "CoInitializeEx");
    calls->coUninitialize = ProcAddress<CoUninitializeCall>(ole32, "CoUninitialize");
    calls->shellExecuteExW = ProcAddress<ShellExecuteExWCall>(shell32, "ShellExecuteExW");
    return calls->coInitializeEx && calls->coUninitialize && calls->shellExecuteExW;
}

// Resolves a relative path against the current directory, as a direct start
// would, so that the shell gets a full path and never searches for the file.
// Wide, because the disc may lie in a folder whose name the ANSI code page
// cannot hold (a user name in another script): the A call would turn those
// characters into '?'. The relative path itself is ANSI, as the direct start
// reads it.
BOOL ResolvePath(const char *path, wchar_t *fullPath, DWORD size)
{
    wchar_t relative[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, path, -1, relative, MAX_PATH))
        return FALSE;
    return PathFits(GetFullPathNameW(relative, size, fullPath, nullptr), size);
}

// The folder the child gets: the target's working directory, or the
// launcher's own current directory when the target has none.
BOOL ResolveFolder(const char *workingDirectory, wchar_t *fullPath, DWORD size)
{
    if (workingDirectory)
        return ResolvePath(workingDirectory, fullPath, size);
    return PathFits(GetCurrentDirectoryW(size, fullPath), size);
}

// Runs the shell's start with COM set up as the shell asks: a single-threaded
// apartment without OLE1 DDE. COM is released again as soon as the call is
// over, since the thread then only waits and would not serve an apartment.
BOOL ExecuteThroughShell(const ShellCalls &calls, SHELLEXECUTEINFOW *sei)
{
    HRESULT com = calls.coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    BOOL started = calls.shellExecuteExW(sei);
    DWORD error = GetLastError();
    if (SUCCEEDED(com))
        calls.coUninitialize();
    SetLastError(error);
    return started;
}

} // namespace

int LaunchThroughShellAndWait(const char *applicationPath, const char *workingDirectory)
{
    wchar_t file[MAX_PATH];
    wchar_t folder[MAX_PATH];
    if (!ResolvePath(applicationPath, file, MAX_PATH) || !ResolveFolder(workingDirectory, folder, MAX_PATH))
        return ReportFailedStart();

    ShellCalls calls;
    if (!LoadShellCalls(&calls))
        return ReportFailedStart();

    SHELLEXECUTEINFOW sei;
    ZeroMemory(&sei, sizeof(sei));
    sei.cbSize = sizeof(sei);
    // The process handle to wait on; a call that has finished when it returns;
    // no error dialog. The shell's own checks (the consent prompt, the warning
    // for a file from another zone) stay on.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    // The window the user started the launcher from owns the consent prompt,
    // so that Windows shows the prompt in front rather than flashing a button.
    sei.hwnd = GetForegroundWindow();
    sei.lpVerb = L"open";
    sei.lpFile = file;
    sei.lpDirectory = folder;
    sei.nShow = SW_SHOW;
    if (!ExecuteThroughShell(calls, &sei))
        return ReportFailedStart();

    // The shell and COM libraries stay loaded until the process ends: the
    // shell may still run threads of its own in them.
    if (!sei.hProcess)
        return 0;
    WaitForSingleObject(sei.hProcess, INFINITE);
    CloseHandle(sei.hProcess);
    return 0;
}
