// Stand-in for a launcher's child program (the product or its installer).
// It writes what it saw at start-up to report-<pid>.txt beside its own file,
// then waits until a test sets the event stand-in-release-<pid>, and exits with
// the code that stand_in.ini beside it names. With "spawn=1" it starts a copy of
// itself (the grandchild) and exits at once instead of waiting; "wait_ms" caps
// the wait for its release.

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Longest a stand-in waits for its release, so that a failed test leaves no
// process behind for long.
constexpr DWORD kMaxLifetimeMs = 120000;

std::string OwnPath()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

// With the trailing backslash.
std::string OwnFolder()
{
    const std::string path = OwnPath();
    return path.substr(0, path.find_last_of('\\') + 1);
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

// Writes the report under a temporary name and renames it, so that a test
// never reads half of one.
void WriteReport(const std::string &folder, const char *role)
{
    char cwd[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, cwd);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    GetStartupInfoA(&si);

    const std::string name = folder + "report-" + std::to_string(GetCurrentProcessId());
    FILE *out = std::fopen((name + ".tmp").c_str(), "wb");
    if (!out)
        return;
    std::fprintf(out, "role=%s\npid=%lu\nparent=%lu\ncwd=%s\ncmdline=%s\nflags=%lu\nshow=%u\n", role,
                 GetCurrentProcessId(), ParentProcessId(), cwd, GetCommandLineA(), si.dwFlags,
                 static_cast<unsigned>(si.wShowWindow));
    std::fclose(out);
    MoveFileA((name + ".tmp").c_str(), (name + ".txt").c_str());
}

void StartGrandchild()
{
    std::string commandLine = "\"" + OwnPath() + "\" grandchild";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    const std::string folder = OwnFolder();
    const std::string settings = folder + "stand_in.ini";
    const bool isGrandchild = std::strstr(GetCommandLineA(), " grandchild") != nullptr;
    const int exitCode = static_cast<int>(GetPrivateProfileIntA("child", "exit_code", 0, settings.c_str()));
    const bool spawn = !isGrandchild && GetPrivateProfileIntA("child", "spawn", 0, settings.c_str()) != 0;
    const DWORD waitMs = GetPrivateProfileIntA("child", "wait_ms", kMaxLifetimeMs, settings.c_str());

    // The event exists before the report does, so a test that has read the
    // report can always open it.
    const std::string eventName = "stand-in-release-" + std::to_string(GetCurrentProcessId());
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    WriteReport(folder, isGrandchild ? "grandchild" : "child");

    if (spawn)
        StartGrandchild();
    else
        WaitForSingleObject(release, waitMs);
    CloseHandle(release);
    return exitCode;
}
