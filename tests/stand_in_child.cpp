// Stand-in for a launcher's child program (the product or its installer).
// It writes what it saw at start-up to report-<pid>.txt beside its own file
// (and ended-<pid>.txt just before it exits),
// then waits until a test sets the event stand-in-release-<pid>, and exits with
// the code that stand_in.ini beside it names. With "spawn=1" it starts a copy of
// itself (the grandchild) and exits at once instead of waiting; "wait_ms" caps
// the wait for its release. With "window=1" it first creates a hidden
// top-level window on its primary thread, reports it, sets the event
// stand-in-window-<pid> and serves the window's messages while it waits, so
// that a launcher's activation pass can show it. When the environment names a
// handle (LAUNCHER_TEST_MARKER_HANDLE, its value in decimal), it reports the
// file that this value names in its own process, if any, to show whether a
// handle was inherited. It reads its paths with the wide calls and reports
// them in UTF-8, so that a disc in a folder outside the ANSI code page is seen
// as it is.

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// Longest a stand-in waits for its release, so that a failed test leaves no
// process behind for long.
constexpr DWORD kMaxLifetimeMs = 120000;

std::string Utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], size, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);
    return utf8;
}

std::wstring OwnPath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// With the trailing backslash.
std::wstring OwnFolder()
{
    const std::wstring path = OwnPath();
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

DWORD ParentProcessId()
{
    DWORD parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId())
            parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

// The file that the handle named in LAUNCHER_TEST_MARKER_HANDLE is open on in
// this process; empty when there is no such handle.
std::string MarkerHandlePath()
{
    char value[32] = {};
    if (GetEnvironmentVariableA("LAUNCHER_TEST_MARKER_HANDLE", value, sizeof(value)) == 0)
        return "";
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoull(value, nullptr, 10)));
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH, FILE_NAME_NORMALIZED);
    return length > 0 && length < MAX_PATH ? Utf8(path) : "";
}

// A hidden top-level window of this thread, which only a launcher's
// activation pass shows.
HWND CreateHiddenWindow()
{
    return CreateWindowExW(0, L"STATIC", L"stand-in child", WS_OVERLAPPEDWINDOW, 40, 40, 200, 120, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// Waits for the release, serving this thread's messages meanwhile: showing a
// window of another thread waits until that thread has handled it.
void WaitServingMessages(HANDLE release, DWORD waitMs)
{
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return;
        const DWORD result =
            MsgWaitForMultipleObjects(1, &release, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        if (result != WAIT_OBJECT_0 + 1)
            return;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
}

// Writes the report under a temporary name and renames it, so that a test
// never reads half of one.
void WriteReport(const std::wstring &folder, const char *role, HWND window)
{
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    GetStartupInfoA(&si);

    const std::wstring name = folder + L"report-" + std::to_wstring(GetCurrentProcessId());
    FILE *out = _wfopen((name + L".tmp").c_str(), L"wb");
    if (!out)
        return;
    std::fprintf(out, "role=%s\npid=%lu\nparent=%lu\ncwd=%s\ncmdline=%s\nwindow=%llu\nmarker=%s\nflags=%lu\nshow=%u\n",
                 role, GetCurrentProcessId(), ParentProcessId(), Utf8(cwd).c_str(), Utf8(GetCommandLineW()).c_str(),
                 static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(window)), MarkerHandlePath().c_str(),
                 si.dwFlags, static_cast<unsigned>(si.wShowWindow));
    std::fclose(out);
    MoveFileW((name + L".tmp").c_str(), (name + L".txt").c_str());
}

void StartGrandchild()
{
    std::wstring commandLine = L"\"" + OwnPath() + L"\" grandchild";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    const std::wstring folder = OwnFolder();
    const std::wstring settings = folder + L"stand_in.ini";
    const bool isGrandchild = std::wcsstr(GetCommandLineW(), L" grandchild") != nullptr;
    const int exitCode = static_cast<int>(GetPrivateProfileIntW(L"child", L"exit_code", 0, settings.c_str()));
    const bool spawn = !isGrandchild && GetPrivateProfileIntW(L"child", L"spawn", 0, settings.c_str()) != 0;
    const DWORD waitMs = GetPrivateProfileIntW(L"child", L"wait_ms", kMaxLifetimeMs, settings.c_str());
    const bool withWindow = !isGrandchild && GetPrivateProfileIntW(L"child", L"window", 0, settings.c_str()) != 0;

    // The event exists before the report does, so a test that has read the
    // report can always open it.
    const std::string eventName = "stand-in-release-" + std::to_string(GetCurrentProcessId());
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    HWND window = withWindow ? CreateHiddenWindow() : nullptr;
    WriteReport(folder, isGrandchild ? "grandchild" : "child", window);
    if (window) {
        const std::string windowEventName = "stand-in-window-" + std::to_string(GetCurrentProcessId());
        HANDLE windowCreated = CreateEventA(nullptr, TRUE, FALSE, windowEventName.c_str());
        SetEvent(windowCreated);
        WaitServingMessages(release, waitMs);
        CloseHandle(windowCreated);
        DestroyWindow(window);
    } else if (spawn) {
        StartGrandchild();
    } else {
        WaitForSingleObject(release, waitMs);
    }
    CloseHandle(release);
    // Last of all, so that a test that sees it knows the stand-in is done.
    const std::wstring ended = folder + L"ended-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    CloseHandle(CreateFileW(ended.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return exitCode;
}
