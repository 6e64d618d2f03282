// Linked into copies of the launchers in place of two of their imports
// (through the linker's --wrap, see tests/CMakeLists.txt), so that a test can
// see and steer what the launcher does at the points Wine does not show:
//
// CreateProcessA
//   - First tries to load planted_library.dll by bare name. A launcher that
//     restricts its DLL search before anything else never finds the copy a
//     test plants beside it; if it loads, the start fails with
//     kPlantedLibraryLoaded, so that a late restriction shows on every path.
//   - LAUNCHER_TEST_CREATE_PROCESS_ERROR: fails the start with this error, as
//     Windows fails it for a child that needs administrator rights (which
//     Wine never does).
//   - LAUNCHER_TEST_WAIT_FOR_WINDOW: after a real start, returns only once the
//     child has set its event stand-in-window-<pid>, that is, once the
//     stand-in has created its hidden window.
// GetProcAddress
//   - Hands out a recorder for ShellExecuteExW that appends lpFile and
//     lpDirectory (UTF-8, one "file=" and one "directory=" line) to the file
//     that LAUNCHER_TEST_SHELL_RECORD names, then calls the real one.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "import_substitutes.h"

using CreateProcessACall = BOOL(WINAPI *)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                          DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);
using GetProcAddressCall = FARPROC(WINAPI *)(HMODULE, LPCSTR);
using ShellExecuteExWCall = BOOL(WINAPI *)(SHELLEXECUTEINFOW *);

// The import pointers the loader fills in (--wrap's "real" names) and the
// ones the launcher's code calls through (its "wrap" names). On x86 the
// linker adds the leading underscore of C names to both.
#ifdef _WIN64
extern "C" CreateProcessACall RealCreateProcessA __asm__("__real___imp_CreateProcessA");
extern "C" void *WrappedCreateProcessA __asm__("__wrap___imp_CreateProcessA");
extern "C" GetProcAddressCall RealGetProcAddress __asm__("__real___imp_GetProcAddress");
extern "C" void *WrappedGetProcAddress __asm__("__wrap___imp_GetProcAddress");
#else
extern "C" CreateProcessACall RealCreateProcessA __asm__("___real__imp__CreateProcessA@40");
extern "C" void *WrappedCreateProcessA __asm__("___wrap__imp__CreateProcessA@40");
extern "C" GetProcAddressCall RealGetProcAddress __asm__("___real__imp__GetProcAddress@8");
extern "C" void *WrappedGetProcAddress __asm__("___wrap__imp__GetProcAddress@8");
#endif

namespace {

// Longest a start waits for the child's window.
constexpr DWORD kWindowTimeoutMs = 60000;

ShellExecuteExWCall realShellExecuteExW = nullptr;

bool IsSet(const char *variable)
{
    char value[16] = {};
    return GetEnvironmentVariableA(variable, value, sizeof(value)) > 0;
}

bool PlantedLibraryLoads()
{
    HMODULE planted = LoadLibraryA(kPlantedLibraryName);
    if (!planted)
        return false;
    FreeLibrary(planted);
    return true;
}

BOOL WINAPI SubstituteCreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                     LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                     LPCSTR directory, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi)
{
    if (PlantedLibraryLoads()) {
        SetLastError(kPlantedLibraryLoaded);
        return FALSE;
    }
    char error[16] = {};
    if (GetEnvironmentVariableA("LAUNCHER_TEST_CREATE_PROCESS_ERROR", error, sizeof(error)) > 0) {
        SetLastError(static_cast<DWORD>(std::strtoul(error, nullptr, 10)));
        return FALSE;
    }
    const BOOL started =
        RealCreateProcessA(application, commandLine, process, thread, inherit, flags, environment, directory, si, pi);
    if (started && IsSet("LAUNCHER_TEST_WAIT_FOR_WINDOW")) {
        const std::string name = "stand-in-window-" + std::to_string(pi->dwProcessId);
        HANDLE windowCreated = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        WaitForSingleObject(windowCreated, kWindowTimeoutMs);
        CloseHandle(windowCreated);
        SetLastError(ERROR_SUCCESS);
    }
    return started;
}

std::string Utf8(const wchar_t *text)
{
    if (!text)
        return "(null)";
    char utf8[4 * MAX_PATH] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), nullptr, nullptr);
    return utf8;
}

BOOL WINAPI RecordingShellExecuteExW(SHELLEXECUTEINFOW *sei)
{
    wchar_t record[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"LAUNCHER_TEST_SHELL_RECORD", record, MAX_PATH) > 0) {
        if (FILE *out = _wfopen(record, L"ab")) {
            std::fprintf(out, "file=%s\ndirectory=%s\n", Utf8(sei->lpFile).c_str(), Utf8(sei->lpDirectory).c_str());
            std::fclose(out);
        }
    }
    return realShellExecuteExW(sei);
}

FARPROC WINAPI SubstituteGetProcAddress(HMODULE module, LPCSTR name)
{
    FARPROC real = RealGetProcAddress(module, name);
    // A name, not an ordinal (which has a zero high word).
    if (real && (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0 && std::strcmp(name, "ShellExecuteExW") == 0) {
        realShellExecuteExW = reinterpret_cast<ShellExecuteExWCall>(reinterpret_cast<void (*)()>(real));
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&RecordingShellExecuteExW));
    }
    return real;
}

} // namespace

void *WrappedCreateProcessA = reinterpret_cast<void *>(&SubstituteCreateProcessA);
void *WrappedGetProcAddress = reinterpret_cast<void *>(&SubstituteGetProcAddress);
