// Runs the real launchers on temporary discs and checks what their child saw,
// how long they waited and what they exited with. Every case runs for both.

#include <gtest/gtest.h>

#include "disc_fixture.h"
#include "import_substitutes.h"
#include "launch_targets.h"

#include <tlhelp32.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

// A direct start of a program that needs administrator rights fails with it;
// MinGW-w64's headers do not name it.
constexpr DWORD kErrorElevationRequired = 740;

// Generous bounds: a stand-in under Wine on a loaded machine may take seconds to start.
constexpr DWORD kStartTimeoutMs = 30000;
constexpr DWORD kExitTimeoutMs = 30000;
// How long a launcher must go on waiting while its child still runs.
constexpr DWORD kStillWaitingMs = 500;

const Program kPrograms[] = {
    {"Corvanta", "Corvanta.exe", kProductPath, kProductFolder},
    {"Marlisset", "Marlisset.exe", kInstallerPath, nullptr},
};

std::string ProgramName(const testing::TestParamInfo<Program> &info) { return info.param.name; }

DWORD ExitCodeOf(HANDLE process)
{
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    return code;
}

// A launcher's child must see its own path and nothing else as command line.
// Windows passes the application path as it stands when no command line is
// given; Wine puts it in quotes. Those two forms are right, anything else
// (arguments passed on, an absolute path) is not.
bool IsBareApplicationPath(const std::string &commandLine, const std::string &path)
{
    return commandLine == path || commandLine == "\"" + path + "\"";
}

// The launcher goes on waiting while its child runs; once the child is
// released, the launcher ends after it, with exit code 0.
void ExpectWaitForChildThenZero(HANDLE launcher, const Report &child, int childExitCode)
{
    HANDLE childProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, ProcessId(child));
    ASSERT_NE(childProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(launcher, kStillWaitingMs), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the launcher ended while its child still ran";

    EXPECT_TRUE(ReleaseStandIn(ProcessId(child)));
    EXPECT_EQ(WaitForSingleObject(launcher, kExitTimeoutMs), WAIT_OBJECT_0) << "the launcher did not end after its child";
    EXPECT_EQ(WaitForSingleObject(childProcess, 0), WAIT_OBJECT_0) << "the launcher ended before its child";
    EXPECT_EQ(ExitCodeOf(childProcess), static_cast<DWORD>(childExitCode));
    EXPECT_EQ(ExitCodeOf(launcher), 0u);
    CloseHandle(childProcess);
}

// The modules loaded in a process: lower-case name -> where it is loaded.
std::map<std::string, ULONG_PTR> ModulesOf(DWORD pid)
{
    std::map<std::string, ULONG_PTR> modules;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snapshot == INVALID_HANDLE_VALUE)
        return modules;
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry))
        modules[NormalisedPath(entry.szModule)] = reinterpret_cast<ULONG_PTR>(entry.modBaseAddr);
    CloseHandle(snapshot);
    return modules;
}

// A disc whose launchers are closed and stand-ins released when the test ends,
// pass or fail.
class LauncherTest : public testing::TestWithParam<Program> {
protected:
    void TearDown() override
    {
        for (const Disc &disc : discs_)
            ReleaseAllStandIns(disc);
        for (const PROCESS_INFORMATION &pi : launchers_) {
            if (WaitForSingleObject(pi.hProcess, kExitTimeoutMs) != WAIT_OBJECT_0)
                TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        for (const Disc &disc : discs_)
            RemoveFolder(disc.root);
    }

    const Disc &NewDisc(ChildFile childFile, const StandInSettings &settings = {}, const char *rootName = nullptr)
    {
        return NewDiscOf(GetParam(), childFile, settings, rootName);
    }

    const Disc &NewDiscOf(const Program &program, ChildFile childFile, const StandInSettings &settings = {},
                          const char *rootName = nullptr)
    {
        discs_.push_back(MakeDisc(program, childFile, settings, rootName));
        return discs_.back();
    }

    HANDLE Start(const Disc &disc, const std::string &currentDirectory, WORD showState = SW_SHOWNORMAL,
                 const std::string &arguments = "", bool inheritHandles = false)
    {
        return StartOf(GetParam(), disc, currentDirectory, showState, arguments, inheritHandles);
    }

    HANDLE StartOf(const Program &program, const Disc &disc, const std::string &currentDirectory,
                   WORD showState = SW_SHOWNORMAL, const std::string &arguments = "", bool inheritHandles = false)
    {
        PROCESS_INFORMATION pi = StartLauncher(disc, program, currentDirectory, showState, arguments, inheritHandles);
        EXPECT_NE(pi.hProcess, nullptr) << "the test could not start " << program.exe;
        launchers_.push_back(pi);
        return pi.hProcess;
    }

    // A folder that is not on the disc, to hold stand-ins elsewhere.
    const Disc &NewFolder()
    {
        const std::string folder = MakeTempFolder("elsewhere");
        discs_.push_back(Disc{folder, folder});
        return discs_.back();
    }

    std::string ExpectedChildFolder(const Disc &disc) const
    {
        const char *folder = GetParam().childFolder;
        return NormalisedPath(folder ? disc.root + "\\" + folder : disc.root);
    }

    // The child was started through the shell, which was handed the child's
    // full path and the full path of its folder, each whole.
    void ExpectStartedThroughTheShell(HANDLE launcher, const Report &child, const Disc &disc,
                                      const std::string &shellRecord)
    {
        const std::string fullPath = NormalisedPath(disc.root + "\\" + GetParam().childPath);
        // The shell passes the full path, in quotes.
        std::string commandLine = child.at("cmdline");
        while (!commandLine.empty() && commandLine.back() == ' ')
            commandLine.pop_back();
        EXPECT_EQ(NormalisedPath(commandLine), "\"" + fullPath + "\"");
        const auto modules = ModulesOf(GetProcessId(launcher));
        EXPECT_TRUE(modules.count("shell32.dll") && modules.count("ole32.dll")) << "the shell was not loaded";
        // Wine starts the child in the caller's folder when it cannot enter
        // the one it is given, so only what the shell is handed shows it.
        // What the shell was handed: "file" and "directory", UTF-8.
        const Report handed = ReadKeyValues(shellRecord);
        ASSERT_TRUE(handed.count("file") && handed.count("directory")) << "the shell was not called";
        EXPECT_EQ(NormalisedPath(handed.at("file")), fullPath);
        EXPECT_EQ(NormalisedPath(handed.at("directory")), ExpectedChildFolder(disc));
    }

private:
    std::deque<Disc> discs_; // a deque, so that references handed out stay valid
    std::vector<PROCESS_INFORMATION> launchers_;
};

// Sets an environment variable of the test process, which the launchers it
// starts inherit, for as long as the object lives.
struct ScopedVariable {
    std::string name;
    std::string saved;
    bool existed;

    ScopedVariable(const char *variable, const std::string &value) : name(variable)
    {
        char buffer[32768] = {};
        existed = GetEnvironmentVariableA(variable, buffer, sizeof(buffer)) > 0;
        saved = buffer;
        SetEnvironmentVariableA(variable, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableA(name.c_str(), existed ? saved.c_str() : nullptr); }
};

// A folder name that no ANSI code page holds whole (Cyrillic and CJK
// together), such as a user folder that a disc is copied into.
const char kNameOutsideTheAnsiCodePage[] = "\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA \xE5\x85\x89\xE7\x9B\x98 \xC3\xBC"; // Диск 光盘 ü

// True when the ANSI code page cannot hold the UTF-8 text: the A calls would
// see '?' in its place.
bool IsOutsideTheAnsiCodePage(const std::string &utf8)
{
    const std::wstring wide = Wide(utf8);
    BOOL usedDefault = FALSE;
    char ansi[MAX_PATH] = {};
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, ansi, MAX_PATH, nullptr, &usedDefault);
    return usedDefault != FALSE;
}

// An inheritable handle of the test process, open on a marker file, whose
// value a stand-in finds in LAUNCHER_TEST_MARKER_HANDLE; closed at the end.
struct InheritableMarker {
    std::string path;
    HANDLE handle;

    explicit InheritableMarker(const std::string &folder) : path(folder + "\\inheritance-marker.txt")
    {
        SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
        handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~InheritableMarker() { CloseHandle(handle); }
    std::string Value() const { return std::to_string(reinterpret_cast<ULONG_PTR>(handle)); }
};

// The path a stand-in reported for the marker's handle value, without the
// "\\?\\" that GetFinalPathNameByHandle puts before it.
std::string ReportedMarker(const Report &report)
{
    std::string marker = report.at("marker");
    if (marker.rfind("\\\\?\\", 0) == 0)
        marker = marker.substr(4);
    return NormalisedPath(marker);
}

// ------------------------------------------------------------ the child runs

struct RunCase {
    const char *name;
    WORD launcherShowState;
    const char *launcherArguments;
    int childExitCode;
    const char *discRootName; // null: a plain temporary folder
    bool inheritsAHandle;     // the launcher is started holding an inheritable handle
};

const RunCase kRunCases[] = {
    {"StartedNormally", SW_SHOWNORMAL, "", 0, nullptr, false},
    {"StartedHiddenWithArguments", SW_HIDE, " /quiet extra", 0, nullptr, false},
    {"StartedMinimisedWithArguments", SW_SHOWMINNOACTIVE, " --mode \"a b\" c", 0, nullptr, false},
    {"ChildExitsWithThree", SW_SHOWNORMAL, "", 3, nullptr, false},
    // The relative paths resolve against a current directory whose name the
    // ANSI code page cannot hold.
    {"InAFolderOutsideTheAnsiCodePage", SW_SHOWNORMAL, "", 0, kNameOutsideTheAnsiCodePage, false},
    // The launcher passes none of its handles on.
    {"HoldingAnInheritableHandle", SW_SHOWNORMAL, "", 0, nullptr, true},
};

class LauncherRunTest : public LauncherTest {};

TEST_P(LauncherRunTest, ChildStartsAsExpectedAndLauncherWaitsForItThenExitsWithZero)
{
    for (const RunCase &run : kRunCases) {
        SCOPED_TRACE(run.name);
        StandInSettings settings;
        settings.exitCode = run.childExitCode;
        const Disc &disc = NewDisc(ChildFile::StandIn, settings, run.discRootName);
        if (run.discRootName) {
            ASSERT_TRUE(IsOutsideTheAnsiCodePage(disc.root))
                << "the ANSI code page " << GetACP() << " holds the name: the case shows nothing";
        }
        const InheritableMarker marker(NewFolder().root);
        const ScopedVariable markerHandle("LAUNCHER_TEST_MARKER_HANDLE", run.inheritsAHandle ? marker.Value() : "");
        if (run.inheritsAHandle) {
            // Control: a stand-in started directly with inheritance sees the marker.
            const Disc &control = NewFolder();
            CopyProgram(ProgramFolder() + "\\stand_in_child.exe", control.root + "\\stand_in_child.exe");
            std::wstring commandLine = Wide("\"" + control.root + "\\stand_in_child.exe\"");
            STARTUPINFOW si = {};
            si.cb = sizeof(si);
            PROCESS_INFORMATION pi = {};
            ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            const std::vector<Report> seen = WaitForReports(control, 1, kStartTimeoutMs);
            ASSERT_EQ(seen.size(), 1u) << "the control stand-in did not start";
            ASSERT_EQ(ReportedMarker(seen[0]), NormalisedPath(marker.path)) << "the control did not see the marker";
        }

        HANDLE launcher = Start(disc, disc.root, run.launcherShowState, run.launcherArguments, run.inheritsAHandle);
        ASSERT_NE(launcher, nullptr);

        const std::vector<Report> reports = WaitForReports(disc, 1, kStartTimeoutMs);
        ASSERT_EQ(reports.size(), 1u) << "the child did not start";
        const Report &child = reports[0];
        EXPECT_NE(ReportedMarker(child), NormalisedPath(marker.path)) << "the launcher passed its handle on";
        EXPECT_EQ(NormalisedPath(child.at("cwd")), ExpectedChildFolder(disc));
        EXPECT_TRUE(IsBareApplicationPath(child.at("cmdline"), GetParam().childPath))
            << "command line: " << child.at("cmdline");
        EXPECT_EQ(std::stoul(child.at("flags")), static_cast<unsigned long>(STARTF_USESHOWWINDOW));
        EXPECT_EQ(std::stoul(child.at("show")), static_cast<unsigned long>(SW_SHOW));
        EXPECT_EQ(std::stoul(child.at("parent")), GetProcessId(launcher));

        ASSERT_NO_FATAL_FAILURE(ExpectWaitForChildThenZero(launcher, child, run.childExitCode));
    }
}

INSTANTIATE_TEST_SUITE_P(BothLaunchers, LauncherRunTest, testing::ValuesIn(kPrograms), ProgramName);

// ------------------------------------------------------------ the child cannot start

enum class Layout { StartedOutsideTheDisc, ChildMissing, ChildNotAProgram };

struct FailCase {
    const char *name;
    Layout layout;
    DWORD expectedExitCode; // 0: whatever the platform reports for this start
};

const FailCase kFailCases[] = {
    // The disc is whole and the launcher lies beside "files", but it is started
    // from another folder: paths resolve against the current directory only.
    // The code differs between programs and platforms (ERROR_DIRECTORY for a
    // missing working directory, ERROR_PATH_NOT_FOUND for a missing path).
    {"StartedOutsideTheDisc", Layout::StartedOutsideTheDisc, 0},
    {"ChildMissing", Layout::ChildMissing, ERROR_FILE_NOT_FOUND},
    {"ChildNotAProgram", Layout::ChildNotAProgram, ERROR_BAD_EXE_FORMAT},
};

// The error code that CreateProcessA gives for the program's child from the
// given folder, with the same working directory as the launcher asks for.
DWORD PlatformErrorForStart(const Program &program, const std::string &currentDirectory)
{
    char saved[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, saved);
    SetCurrentDirectoryA(currentDirectory.c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    DWORD error = 0;
    if (CreateProcessA(program.childPath, nullptr, nullptr, nullptr, FALSE, 0, nullptr, program.childFolder, &si,
                       &pi)) {
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        error = GetLastError();
    }
    SetCurrentDirectoryA(saved);
    return error;
}

class LauncherFailTest : public LauncherTest {};

TEST_P(LauncherFailTest, NothingStartsAndLauncherEndsAtOnceWithTheStartError)
{
    for (const FailCase &fail : kFailCases) {
        SCOPED_TRACE(fail.name);
        const ChildFile childFile = fail.layout == Layout::ChildMissing       ? ChildFile::Missing
                                    : fail.layout == Layout::ChildNotAProgram ? ChildFile::NotAProgram
                                                                              : ChildFile::StandIn;
        const Disc &disc = NewDisc(childFile);
        std::string currentDirectory = disc.root;
        if (fail.layout == Layout::StartedOutsideTheDisc)
            currentDirectory = disc.root + "\\elsewhere";
        CreateDirectoryA(currentDirectory.c_str(), nullptr);

        const DWORD platformError = PlatformErrorForStart(GetParam(), currentDirectory);
        ASSERT_NE(platformError, 0u);

        HANDLE launcher = Start(disc, currentDirectory);
        ASSERT_NE(launcher, nullptr);
        ASSERT_EQ(WaitForSingleObject(launcher, kExitTimeoutMs), WAIT_OBJECT_0) << "the launcher kept waiting";
        EXPECT_EQ(ExitCodeOf(launcher), fail.expectedExitCode ? fail.expectedExitCode : platformError);
        EXPECT_TRUE(WaitForReports(disc, 1, 0).empty()) << "a child was started";
    }
}

INSTANTIATE_TEST_SUITE_P(BothLaunchers, LauncherFailTest, testing::ValuesIn(kPrograms), ProgramName);

// ------------------------------------------------------------ whose child it waits for

class LauncherOwnChildTest : public LauncherTest {};

TEST_P(LauncherOwnChildTest, TwoLaunchersAtOnceEachWaitForTheirOwnChild)
{
    const Disc &disc = NewDisc(ChildFile::StandIn);
    HANDLE first = Start(disc, disc.root);
    HANDLE second = Start(disc, disc.root);
    ASSERT_TRUE(first && second);

    const std::vector<Report> reports = WaitForReports(disc, 2, kStartTimeoutMs);
    ASSERT_EQ(reports.size(), 2u) << "each launcher starts a child of its own";
    DWORD childOfFirst = 0, childOfSecond = 0;
    for (const Report &report : reports) {
        const DWORD parent = static_cast<DWORD>(std::stoul(report.at("parent")));
        (parent == GetProcessId(first) ? childOfFirst : childOfSecond) = ProcessId(report);
    }
    ASSERT_NE(childOfFirst, 0u);
    ASSERT_NE(childOfSecond, 0u);

    ASSERT_TRUE(ReleaseStandIn(childOfFirst));
    ASSERT_EQ(WaitForSingleObject(first, kExitTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, kStillWaitingMs), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the second launcher ended with the first one's child";

    ASSERT_TRUE(ReleaseStandIn(childOfSecond));
    ASSERT_EQ(WaitForSingleObject(second, kExitTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(first), 0u);
    EXPECT_EQ(ExitCodeOf(second), 0u);
}

TEST_P(LauncherOwnChildTest, EndsWithItsChildWhileAGrandchildStillRuns)
{
    StandInSettings spawning;
    spawning.spawn = true;
    const Disc &disc = NewDisc(ChildFile::StandIn, spawning);
    HANDLE launcher = Start(disc, disc.root);
    ASSERT_NE(launcher, nullptr);

    const std::vector<Report> reports = WaitForReports(disc, 2, kStartTimeoutMs);
    ASSERT_EQ(reports.size(), 2u) << "the child did not start its grandchild";
    const Report &grandchild = reports[0].at("role") == "grandchild" ? reports[0] : reports[1];
    ASSERT_EQ(grandchild.at("role"), "grandchild");
    HANDLE grandchildProcess = OpenProcess(SYNCHRONIZE, FALSE, ProcessId(grandchild));
    ASSERT_NE(grandchildProcess, nullptr);

    ASSERT_EQ(WaitForSingleObject(launcher, kExitTimeoutMs), WAIT_OBJECT_0)
        << "the launcher waited for more than its own child";
    EXPECT_EQ(ExitCodeOf(launcher), 0u);
    EXPECT_EQ(WaitForSingleObject(grandchildProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ReleaseStandIn(ProcessId(grandchild));
    EXPECT_EQ(WaitForSingleObject(grandchildProcess, kExitTimeoutMs), WAIT_OBJECT_0);
    CloseHandle(grandchildProcess);
}

INSTANTIATE_TEST_SUITE_P(BothLaunchers, LauncherOwnChildTest, testing::ValuesIn(kPrograms), ProgramName);

// ------------------------------------------------------------ a child that needs administrator rights

std::string CurrentPath()
{
    char buffer[32768] = {};
    GetEnvironmentVariableA("PATH", buffer, sizeof(buffer));
    return buffer;
}

// Copies of the launchers whose direct start reports the error that the test
// puts in LAUNCHER_TEST_CREATE_PROCESS_ERROR (tests/import_substitutes.cpp).
// Wine never asks for elevation, so this is how the shell path is reached here;
// the consent prompt itself and its owner window are not seen.
const Program kInstrumentedPrograms[] = {
    {"Corvanta", "corvanta_instrumented.exe", kProductPath, kProductFolder},
    {"Marlisset", "marlisset_instrumented.exe", kInstallerPath, nullptr},
};

struct ElevationCase {
    const char *name;
    DWORD directStartError; // what the direct start reports
    ChildFile childFile;
    DWORD expectedExitCode; // 0: the child starts through the shell
    const char *discRootName; // null: a plain temporary folder
};

const ElevationCase kElevationCases[] = {
    {"NeedsAdministratorRights", kErrorElevationRequired, ChildFile::StandIn, 0, nullptr},
    // The shell needs the full paths, which only the wide calls give whole
    // (the direct start from such a folder is a row of the run table).
    {"NeedsAdministratorRightsInAFolderOutsideTheAnsiCodePage", kErrorElevationRequired, ChildFile::StandIn, 0,
     kNameOutsideTheAnsiCodePage},
    // A full path: the shell finds nothing and searches nowhere else.
    {"NeedsAdministratorRightsButMissing", kErrorElevationRequired, ChildFile::Missing,
     ERROR_FILE_NOT_FOUND, nullptr},
    // Any other error is a failed start: the shell, which could start this
    // child, is never tried.
    {"OtherStartError", ERROR_ACCESS_DENIED, ChildFile::StandIn, ERROR_ACCESS_DENIED, nullptr},
};

class LauncherElevationTest : public LauncherTest {};

TEST_P(LauncherElevationTest, StartsThroughTheShellOnlyWhenAdministratorRightsAreNeeded)
{
    for (const ElevationCase &elevation : kElevationCases) {
        SCOPED_TRACE(elevation.name);
        const Disc &disc = NewDisc(elevation.childFile, {}, elevation.discRootName);
        if (elevation.discRootName) {
            ASSERT_TRUE(IsOutsideTheAnsiCodePage(disc.root))
                << "the ANSI code page " << GetACP() << " holds the name: the case shows nothing";
        }
        // A stand-in of the child's name on the PATH, which a search would start.
        const Disc &onPath = NewFolder();
        const std::string childPath = GetParam().childPath;
        CopyProgram(ProgramFolder() + "\\stand_in_child.exe", onPath.root + childPath.substr(childPath.find_last_of('\\')));
        const ScopedVariable path("PATH", onPath.root + ";" + CurrentPath());
        const ScopedVariable error("LAUNCHER_TEST_CREATE_PROCESS_ERROR", std::to_string(elevation.directStartError));
        const std::string shellRecord = NewFolder().root + "\\shell-record.txt";
        const ScopedVariable record("LAUNCHER_TEST_SHELL_RECORD", shellRecord);

        HANDLE launcher = Start(disc, disc.root);
        ASSERT_NE(launcher, nullptr);
        if (elevation.expectedExitCode != 0) {
            ASSERT_EQ(WaitForSingleObject(launcher, kExitTimeoutMs), WAIT_OBJECT_0) << "the launcher kept waiting";
            EXPECT_EQ(ExitCodeOf(launcher), elevation.expectedExitCode);
            EXPECT_TRUE(WaitForReports(disc, 1, 0).empty()) << "the child was started";
            EXPECT_TRUE(WaitForReports(onPath, 1, 0).empty()) << "a program on the PATH was started";
            continue;
        }

        const std::vector<Report> reports = WaitForReports(disc, 1, kStartTimeoutMs);
        ASSERT_EQ(reports.size(), 1u) << "the child did not start";
        const Report &child = reports[0];
        EXPECT_EQ(NormalisedPath(child.at("cwd")), ExpectedChildFolder(disc));
        ExpectStartedThroughTheShell(launcher, child, disc, shellRecord);
        EXPECT_EQ(std::stoul(child.at("flags")) & STARTF_USESHOWWINDOW, static_cast<unsigned long>(STARTF_USESHOWWINDOW));
        EXPECT_EQ(std::stoul(child.at("show")), static_cast<unsigned long>(SW_SHOW));

        ASSERT_NO_FATAL_FAILURE(ExpectWaitForChildThenZero(launcher, child, 0));
        EXPECT_TRUE(WaitForReports(onPath, 1, 0).empty()) << "a program on the PATH was started";
    }
}

INSTANTIATE_TEST_SUITE_P(BothLaunchers, LauncherElevationTest, testing::ValuesIn(kInstrumentedPrograms), ProgramName);

// The shell and COM libraries are loaded only when a child needs administrator
// rights: a launcher on the normal path does without them.
TEST_P(LauncherOwnChildTest, WaitsWithoutTheShellOrComLoaded)
{
    const Disc &disc = NewDisc(ChildFile::StandIn);
    HANDLE launcher = Start(disc, disc.root);
    ASSERT_NE(launcher, nullptr);
    const std::vector<Report> reports = WaitForReports(disc, 1, kStartTimeoutMs);
    ASSERT_EQ(reports.size(), 1u);

    const auto modules = ModulesOf(GetProcessId(launcher));
    ASSERT_TRUE(modules.count("kernel32.dll") && modules.count("user32.dll")) << "no module list was read";
    EXPECT_FALSE(modules.count("shell32.dll"));
    EXPECT_FALSE(modules.count("ole32.dll"));
    ReleaseStandIn(ProcessId(reports[0]));
}

// ------------------------------------------------------------ DLLs planted beside a launcher

// Has the process load a library by its bare name, on a thread of its own, as
// any later LoadLibrary of its own or of a system DLL on its behalf would, and
// tells whether the library is loaded in it then: by its module list and by
// the thread's exit code (LoadLibraryA's result), which must agree. LoadLibraryA
// lies at the same offset in the process's kernel32 as in this one's.
bool LoadsByBareName(DWORD pid, const char *name)
{
    HMODULE ownKernel32 = GetModuleHandleA("kernel32.dll");
    const ULONG_PTR offset =
        reinterpret_cast<ULONG_PTR>(GetProcAddress(ownKernel32, "LoadLibraryA")) - reinterpret_cast<ULONG_PTR>(ownKernel32);
    const ULONG_PTR kernel32 = ModulesOf(pid)["kernel32.dll"];
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE |
                                     PROCESS_QUERY_INFORMATION | SYNCHRONIZE,
                                 FALSE, pid);
    if (!process || !kernel32) {
        ADD_FAILURE() << "cannot reach process " << pid << " or read its module list";
        if (process)
            CloseHandle(process);
        return false;
    }
    const SIZE_T size = std::strlen(name) + 1;
    void *remoteName = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    SIZE_T written = 0;
    if (!remoteName || !WriteProcessMemory(process, remoteName, name, size, &written) || written != size) {
        ADD_FAILURE() << "cannot write the library's name into process " << pid;
        CloseHandle(process);
        return false;
    }
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(kernel32 + offset),
                                       remoteName, 0, nullptr);
    DWORD loadResult = 0;
    if (!thread) {
        ADD_FAILURE() << "no thread in process " << pid;
    } else {
        EXPECT_EQ(WaitForSingleObject(thread, kExitTimeoutMs), WAIT_OBJECT_0);
        GetExitCodeThread(thread, &loadResult);
        CloseHandle(thread);
    }
    VirtualFreeEx(process, remoteName, 0, MEM_RELEASE);
    CloseHandle(process);

    const auto modules = ModulesOf(pid);
    EXPECT_TRUE(modules.count("kernel32.dll")) << "the second module list of process " << pid << " was not read";
    const bool listed = modules.count(name) != 0;
    // The planted DLL's fixed base has non-zero low 32 bits (tests/CMakeLists.txt).
    EXPECT_EQ(listed, loadResult != 0) << "the module list and LoadLibraryA's result disagree";
    return listed || loadResult != 0;
}

// The instrumented copy of a launcher.
const Program &Instrumented(const Program &program)
{
    for (const Program &copy : kInstrumentedPrograms) {
        if (std::string(copy.name) == program.name)
            return copy;
    }
    return program;
}

struct PlantingCase {
    const char *name;
    bool instrumented; // the copy that tries the planted DLL at its start
    bool throughShell; // its direct start fails as for a child that needs administrator rights
};

const PlantingCase kPlantingCases[] = {
    {"DirectStartOfTheShippedProgram", false, false},
    {"DirectStart", true, false},
    {"StartThroughTheShell", true, true},
};

// Wine's own user32 imports version.dll, so under Wine a version.dll beside
// any GUI program is loaded before the program's first instruction; on
// Windows user32's imports come from the system folder. The planted DLL has a
// name that nothing imports, so it shows what the launcher's own search does:
// at its start (the instrumented copies try it then, before the shell path
// loads anything) and while it waits.
TEST_P(LauncherOwnChildTest, LoadsNoDllPlantedBesideIt)
{
    for (const PlantingCase &planting : kPlantingCases) {
        SCOPED_TRACE(planting.name);
        const Program &program = planting.instrumented ? Instrumented(GetParam()) : GetParam();
        const Disc &disc = NewDiscOf(program, ChildFile::StandIn);
        CopyProgram(ProgramFolder() + "\\" + kPlantedLibraryName, disc.root + "\\" + kPlantedLibraryName);
        CopyProgram(ProgramFolder() + "\\" + kPlantedLibraryName, disc.childFolder + "\\" + kPlantedLibraryName);
        const ScopedVariable error("LAUNCHER_TEST_CREATE_PROCESS_ERROR",
                                   planting.throughShell ? std::to_string(kErrorElevationRequired) : "");
        const std::string shellRecord = NewFolder().root + "\\shell-record.txt";
        const ScopedVariable record("LAUNCHER_TEST_SHELL_RECORD", shellRecord);

        HANDLE launcher = StartOf(program, disc, disc.root);
        ASSERT_NE(launcher, nullptr);
        const std::vector<Report> reports = WaitForReports(disc, 1, kStartTimeoutMs);
        if (reports.empty() && WaitForSingleObject(launcher, 0) == WAIT_OBJECT_0) {
            ASSERT_NE(ExitCodeOf(launcher), kPlantedLibraryLoaded) << "the planted DLL loaded at the start";
        }
        ASSERT_EQ(reports.size(), 1u) << "the child did not start";
        if (planting.throughShell)
            ExpectStartedThroughTheShell(launcher, reports[0], disc, shellRecord);

        // The child has no restriction of its own, so the copy beside it is
        // loaded there: the check can see a planted DLL.
        EXPECT_TRUE(LoadsByBareName(ProcessId(reports[0]), kPlantedLibraryName)) << "the child did not load it";
        EXPECT_FALSE(LoadsByBareName(GetProcessId(launcher), kPlantedLibraryName))
            << "the DLL planted beside the launcher was loaded into it";
        ASSERT_NO_FATAL_FAILURE(ExpectWaitForChildThenZero(launcher, reports[0], 0));
    }
}

// ------------------------------------------------------------ the activation pass, end to end

// The instrumented copy starts the stand-in for real and returns only once the
// stand-in's primary thread has created its hidden top-level window, so the
// launcher's one pass meets that window; nothing else ever shows it.
TEST_P(LauncherOwnChildTest, ShowsTheWindowItsChildHasWhenThePassRuns)
{
    StandInSettings withWindow;
    withWindow.window = true;
    const Disc &disc = NewDiscOf(Instrumented(GetParam()), ChildFile::StandIn, withWindow);
    const ScopedVariable waitForWindow("LAUNCHER_TEST_WAIT_FOR_WINDOW", "1");
    HANDLE launcher = StartOf(Instrumented(GetParam()), disc, disc.root);
    ASSERT_NE(launcher, nullptr);
    const std::vector<Report> reports = WaitForReports(disc, 1, kStartTimeoutMs);
    ASSERT_EQ(reports.size(), 1u) << "the child did not start";
    HWND window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(std::stoull(reports[0].at("window"))));
    ASSERT_NE(window, nullptr) << "the stand-in made no window";
    DWORD windowProcess = 0;
    GetWindowThreadProcessId(window, &windowProcess);
    ASSERT_EQ(windowProcess, ProcessId(reports[0]));

    // The pass runs at once after the start; a generous bound for a loaded machine.
    const ULONGLONG deadline = GetTickCount64() + kStartTimeoutMs;
    while (!IsWindowVisible(window) && GetTickCount64() < deadline)
        Sleep(50);
    EXPECT_TRUE(IsWindowVisible(window)) << "the launcher's pass did not show its child's window";
    ASSERT_NO_FATAL_FAILURE(ExpectWaitForChildThenZero(launcher, reports[0], 0));
}

} // namespace
