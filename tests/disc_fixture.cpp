// Temporary discs for the end-to-end tests, and the stand-in child's protocol:
// report-<pid>.txt beside the child's file, released through a named event.
// Paths of a disc are UTF-8 and reach the platform through the wide calls, so
// that a disc may lie in a folder that the ANSI code page cannot name.

#include "disc_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

void PrintTo(const Program &program, std::ostream *os) { *os << program.name; }

std::string ProgramFolder()
{
    // The result has no trailing backslash: "C:\t\tests.exe" gives "C:\t". Callers add the
    // separator themselves.
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    return folder.substr(0, folder.find_last_of('\\'));
}

std::string LauncherFolder()
{
    char folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA("LAUNCHER_FOLDER", folder, MAX_PATH);
    if (length == 0)
        return ProgramFolder();
    // When the value does not fit, the call returns the size it needs and the buffer holds no
    // usable path, so the length is tested before the folder is read, here and in the message.
    const bool usable = length < MAX_PATH && fs::exists(fs::path(folder) / "Corvanta.exe") &&
                        fs::exists(fs::path(folder) / "Marlisset.exe");
    if (!usable) {
        std::fprintf(stderr, "LAUNCHER_FOLDER is set but does not hold Corvanta.exe and Marlisset.exe: %s\n",
                     length < MAX_PATH ? folder : "(longer than MAX_PATH)");
        std::fflush(stderr);
        // Ends the whole run, not just the current test; the message is flushed first because
        // ExitProcess does not return to the normal exit path.
        ExitProcess(2);
    }
    return folder;
}

std::string MakeTempFolder(const char *prefix)
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    for (unsigned attempt = 0;; ++attempt) {
        std::string folder = std::string(temp) + prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount()) + "-" + std::to_string(attempt);
        // Creation fails for a name that exists, so a returned folder is always new. After a clash
        // only the last number changes, as from "disc-1234-5678-0" to "disc-1234-5678-1".
        if (CreateDirectoryA(folder.c_str(), nullptr))
            return folder;
    }
}

std::wstring Wide(const std::string &utf8)
{
    // The length -1 makes the count include the terminating null: "abc" gives 4, and the resize
    // below leaves 3. A failed conversion gives 0; the buffer then has one character and the
    // result is empty.
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], size);
    wide.resize(wide.size() - 1);
    return wide;
}

static fs::path PathOf(const std::string &utf8) { return fs::path(Wide(utf8)); }

void RemoveFolder(const std::string &folder)
{
    // With an error code the removal does not throw, so a file still in use cannot fail a test
    // during its clean-up.
    std::error_code ignored;
    fs::remove_all(PathOf(folder), ignored);
}

std::string NormalisedPath(std::string path)
{
    // For example, "C:/Disc/Files/" becomes "c:\disc\files". Slashes are replaced first, so that
    // the last loop needs to look for one kind only.
    std::replace(path.begin(), path.end(), '/', '\\');
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

void CopyProgram(const std::string &from, const std::string &to)
{
    // Both calls throw on failure, so a disc that could not be laid out stops the test here.
    fs::create_directories(PathOf(to).parent_path());
    fs::copy_file(PathOf(from), PathOf(to), fs::copy_options::overwrite_existing);
}

Disc MakeDisc(const Program &program, ChildFile childFile, const StandInSettings &settings, const char *rootName)
{
    Disc disc;
    disc.root = MakeTempFolder("disc");
    // The extra folder is not created here; making the child's folder below creates every missing
    // level, the root included.
    if (rootName)
        disc.root += std::string("\\") + rootName;
    const std::string childPath = disc.root + "\\" + program.childPath;
    disc.childFolder = childPath.substr(0, childPath.find_last_of('\\'));
    fs::create_directories(PathOf(disc.childFolder));

    // A launcher that the launcher folder does not hold (the copies built for
    // the tests alone) comes from the program folder.
    const bool inLauncherFolder = fs::exists(PathOf(LauncherFolder() + "\\" + program.exe));
    const std::string launcherFolder = inLauncherFolder ? LauncherFolder() : ProgramFolder();
    CopyProgram(launcherFolder + "\\" + program.exe, disc.root + "\\" + program.exe);
    // Missing matches neither branch: the child's folder exists, but no file lies at its path.
    if (childFile == ChildFile::StandIn) {
        CopyProgram(ProgramFolder() + "\\stand_in_child.exe", childPath);
        std::ofstream(PathOf(disc.childFolder + "\\stand_in.ini"))
            << "[child]\r\nexit_code=" << settings.exitCode << "\r\nspawn=" << (settings.spawn ? 1 : 0)
            << "\r\nwindow=" << (settings.window ? 1 : 0) << "\r\n";
    } else if (childFile == ChildFile::NotAProgram) {
        std::ofstream(PathOf(childPath)) << "This is a text file, not a program.\r\n";
    }
    return disc;
}

PROCESS_INFORMATION StartLauncher(const Disc &disc, const Program &program,
                                  const std::string &currentDirectory, WORD showState,
                                  const std::string &arguments, bool inheritHandles)
{
    const std::wstring launcher = Wide(disc.root + "\\" + program.exe);
    // The arguments follow the closing quote directly, so the caller supplies the leading space.
    // The string is a writable local because CreateProcessW may modify its command line.
    std::wstring commandLine = L"\"" + launcher + L"\"" + Wide(arguments);
    const std::wstring folder = Wide(currentDirectory);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = showState;
    PROCESS_INFORMATION pi = {};
    CreateProcessW(launcher.c_str(), &commandLine[0], nullptr, nullptr, inheritHandles, 0, nullptr, folder.c_str(), &si,
                   &pi);
    // The caller owns both handles. After a failed start they are null, since the structure was
    // zeroed.
    return pi;
}

static Report ReadReport(const fs::path &file)
{
    Report report;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=' only: "cmdline=a=b" gives the key "cmdline" and the value "a=b".
        // Lines without one are skipped, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
}

Report ReadKeyValues(const std::string &utf8Path) { return ReadReport(PathOf(utf8Path)); }

static std::vector<Report> ReadReports(const Disc &disc)
{
    std::vector<Report> reports;
    std::error_code error;
    // With an error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto &entry : fs::directory_iterator(PathOf(disc.childFolder), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("report-", 0) != 0 || entry.path().extension() != ".txt")
            continue;
        // Just after the rename that publishes a report, Wine may still refuse
        // to open it; a report without its last line ("show") is read again
        // at the next look.
        Report report = ReadReport(entry.path());
        if (report.count("show"))
            reports.push_back(report);
    }
    return reports;
}

std::vector<Report> WaitForReports(const Disc &disc, size_t count, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    // Looks once before any waiting, so a time-out of 0 still returns the reports already there.
    // The result can hold fewer than count after a time-out, or more.
    std::vector<Report> reports = ReadReports(disc);
    while (reports.size() < count && GetTickCount64() < deadline) {
        Sleep(50);
        reports = ReadReports(disc);
    }
    return reports;
}

DWORD ProcessId(const Report &report)
{
    const auto pid = report.find("pid");
    // 0 stands for a report without a pid; a value that is not a number makes stoul throw.
    return pid == report.end() ? 0 : static_cast<DWORD>(std::stoul(pid->second));
}

bool ReleaseStandIn(DWORD pid)
{
    const std::string name = "stand-in-release-" + std::to_string(pid);
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event)
        return false;
    const bool released = SetEvent(event) != FALSE;
    CloseHandle(event);
    return released;
}

void ReleaseAllStandIns(const Disc &disc)
{
    for (const Report &report : ReadReports(disc))
        ReleaseStandIn(ProcessId(report));
}
