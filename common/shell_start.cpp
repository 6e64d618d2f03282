// Starts a child through the shell and waits for it to end. Used only when a
// direct start is refused because the child needs administrator rights; the
// shell and COM libraries are loaded on this path alone.

#include "shell_start.h"

#include "launch_sequence.h"

#include <objbase.h>
#include <shellapi.h>

namespace {

using CoInitializeExCall = HRESULT(WINAPI *)(LPVOID, DWORD);
using CoUninitializeCall = void(WINAPI *)();
using ShellExecuteExACall = BOOL(WINAPI *)(SHELLEXECUTEINFOA *);

// The calls this path needs from the shell and COM libraries.
struct ShellCalls {
    CoInitializeExCall coInitializeEx;
    CoUninitializeCall coUninitialize;
    ShellExecuteExACall shellExecuteExA;
};

// GetProcAddress hands out a generic pointer; going through a pointer to a
// function without parameters keeps the compiler from warning about the cast.
template <typename Call> Call ProcAddress(HMODULE module, const char *name)
{
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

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

// Loads a DLL from the system folder only, by its full path, so that no DLL of
// that name beside the program or in the current directory is ever loaded.
HMODULE LoadSystemLibrary(const char *name)
{
    char path[MAX_PATH];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (!PathFits(length, MAX_PATH) || !PathFits(length + 1 + static_cast<UINT>(lstrlenA(name)), MAX_PATH))
        return nullptr;
    path[length] = '\\';
    lstrcpyA(path + length + 1, name);
    // With a full path, the altered search order looks for the DLL's own
    // dependencies in its folder, the system folder, first.
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

BOOL LoadShellCalls(ShellCalls *calls)
{
    HMODULE ole32 = LoadSystemLibrary("ole32.dll");
    HMODULE shell32 = LoadSystemLibrary("shell32.dll");
    if (!ole32 || !shell32)
        return FALSE;
    calls->coInitializeEx = ProcAddress<CoInitializeExCall>(ole32, "CoInitializeEx");
    calls->coUninitialize = ProcAddress<CoUninitializeCall>(ole32, "CoUninitialize");
    calls->shellExecuteExA = ProcAddress<ShellExecuteExACall>(shell32, "ShellExecuteExA");
    return calls->coInitializeEx && calls->coUninitialize && calls->shellExecuteExA;
}

// Resolves a relative path against the current directory, as a direct start
// would, so that the shell gets a full path and never searches for the file.
BOOL ResolvePath(const char *path, char *fullPath, DWORD size)
{
    return PathFits(GetFullPathNameA(path, size, fullPath, nullptr), size);
}

// The folder the child gets: the target's working directory, or the
// launcher's own current directory when the target has none.
BOOL ResolveFolder(const char *workingDirectory, char *fullPath, DWORD size)
{
    if (workingDirectory)
        return ResolvePath(workingDirectory, fullPath, size);
    return PathFits(GetCurrentDirectoryA(size, fullPath), size);
}

// Runs the shell's start with COM set up as the shell asks: a single-threaded
// apartment without OLE1 DDE. COM is released again as soon as the call is
// over, since the thread then only waits and would not serve an apartment.
BOOL ExecuteThroughShell(const ShellCalls &calls, SHELLEXECUTEINFOA *sei)
{
    HRESULT com = calls.coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    BOOL started = calls.shellExecuteExA(sei);
    DWORD error = GetLastError();
    if (SUCCEEDED(com))
        calls.coUninitialize();
    SetLastError(error);
    return started;
}

} // namespace

int LaunchThroughShellAndWait(const char *applicationPath, const char *workingDirectory)
{
    char file[MAX_PATH];
    char folder[MAX_PATH];
    if (!ResolvePath(applicationPath, file, MAX_PATH) || !ResolveFolder(workingDirectory, folder, MAX_PATH))
        return ReportFailedStart();

    ShellCalls calls;
    if (!LoadShellCalls(&calls))
        return ReportFailedStart();

    SHELLEXECUTEINFOA sei;
    ZeroMemory(&sei, sizeof(sei));
    sei.cbSize = sizeof(sei);
    // The process handle to wait on; a call that has finished when it returns;
    // no error dialog. The shell's own checks (the consent prompt, the warning
    // for a file from another zone) stay on.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    // The window the user started the launcher from owns the consent prompt,
    // so that Windows shows the prompt in front rather than flashing a button.
    sei.hwnd = GetForegroundWindow();
    sei.lpVerb = "open";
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
