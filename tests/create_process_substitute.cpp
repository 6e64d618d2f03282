// Linked into a copy of a launcher in place of its CreateProcessA import, so
// that a test can make the direct start fail the way Windows fails it for a
// child that needs administrator rights (which Wine never does). The error to
// report comes from the environment variable LAUNCHER_TEST_CREATE_PROCESS_ERROR;
// without it, the call goes to the real CreateProcessA.

#include <windows.h>

#include <cstdlib>

namespace {

using CreateProcessACall = BOOL(WINAPI *)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                          DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);

BOOL WINAPI SubstituteCreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                     LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                     LPCSTR directory, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi)
{
    char error[16] = {};
    if (GetEnvironmentVariableA("LAUNCHER_TEST_CREATE_PROCESS_ERROR", error, sizeof(error)) > 0) {
        SetLastError(static_cast<DWORD>(std::strtoul(error, nullptr, 10)));
        return FALSE;
    }
    const auto real = reinterpret_cast<CreateProcessACall>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateProcessA")));
    return real(application, commandLine, process, thread, inherit, flags, environment, directory, si, pi);
}

} // namespace

// The launcher calls CreateProcessA through this import pointer; defining it
// here keeps the import library's own pointer out of the link.
#ifdef _WIN64
extern "C" void *SubstituteImport __asm__("__imp_CreateProcessA");
#else
extern "C" void *SubstituteImport __asm__("__imp__CreateProcessA@40");
#endif
void *SubstituteImport = reinterpret_cast<void *>(&SubstituteCreateProcessA);
