// Runs the real launchers on temporary discs and checks what their child saw,
// how long they waited and what they exited with. Every case runs for both.

#include <gtest/gtest.h>

#include "disc_fixture.h"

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
    {"Corvanta", "Corvanta.exe", "files\\program files\\Tolvarne\\Pellquin\\Pellquin.exe",
     "files\\program files\\Tolvarne\\Pellquin"},
    {"Marlisset", "Marlisset.exe", "files\\setup.exe", ""},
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

    const Disc &NewDisc(ChildFile childFile, int exitCode = 0, bool spawn = false, const char *rootName = nullptr)
    {
        return NewDiscOf(GetParam(), childFile, rootName, exitCode, spawn);
    }

    const Disc &NewDiscOf(const Program &program, ChildFile childFile, const char *rootName = nullptr,
                          int exitCode = 0, bool spawn = false)
    {
        discs_.push_back(MakeDisc(program, childFile, exitCode, spawn, rootName));
        return discs_.back();
    }

    HANDLE Start(const Disc &disc, const std::string &currentDirectory, WORD showState = SW_SHOWNORMAL,
                 const std::string &arguments = "")
    {
        return StartOf(GetParam(), disc, currentDirectory, showState, arguments);
    }

    HANDLE StartOf(const Program &program, const Disc &disc, const std::string &currentDirectory,
                   WORD showState = SW_SHOWNORMAL, const std::string &arguments = "")
    {
        PROCESS_INFORMATION pi = StartLauncher(disc, program, currentDirectory, showState, arguments);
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
        const std::string folder = GetParam().childFolder;
        return NormalisedPath(folder.empty() ? disc.root : disc.root + "\\" + folder);
    }

private:
    std::deque<Disc> discs_; // a deque, so that references handed out stay valid
    std::vector<PROCESS_INFORMATION> launchers_;
};

// ------------------------------------------------------------ the child runs

struct RunCase {
    const char *name;
    WORD launcherShowState;
    const char *launcherArguments;
    int childExitCode;
};

const RunCase kRunCases[] = {
    {"StartedNormally", SW_SHOWNORMAL, "", 0},
    {"StartedHiddenWithArguments", SW_HIDE, " /quiet extra", 0},
    {"StartedMinimisedWithArguments", SW_SHOWMINNOACTIVE, " --mode \"a b\" c", 0},
    {"ChildExitsWithThree", SW_SHOWNORMAL, "", 3},
};

class LauncherRunTest : public LauncherTest {};

TEST_P(LauncherRunTest, ChildStartsAsExpectedAndLauncherWaitsForItThenExitsWithZero)
{
    for (const RunCase &run : kRunCases) {
        SCOPED_TRACE(run.name);
        const Disc &disc = NewDisc(ChildFile::StandIn, run.childExitCode);
        HANDLE launcher = Start(disc, disc.root, run.launcherShowState, run.launcherArguments);
        ASSERT_NE(launcher, nullptr);

        const std::vector<Report> reports = WaitForReports(disc, 1, kStartTimeoutMs);
        ASSERT_EQ(reports.size(), 1u) << "the child did not start";
        const Report &child = reports[0];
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
    const std::string workingDirectory = std::string(program.childFolder) + "\\";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    DWORD error = 0;
    if (CreateProcessA(program.childPath, nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                       *program.childFolder ? workingDirectory.c_str() : nullptr, &si, &pi)) {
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
    const Disc &disc = NewDisc(ChildFile::StandIn, 0, /*spawn=*/true);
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

std::string CurrentPath()
{
    char buffer[32768] = {};
    GetEnvironmentVariableA("PATH", buffer, sizeof(buffer));
    return buffer;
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

// Copies of the launchers whose direct start reports the error that the test
// puts in LAUNCHER_TEST_CREATE_PROCESS_ERROR (tests/create_process_substitute.cpp).
// Wine never asks for elevation, so this is how the shell path is reached here;
// the consent prompt itself and its owner window are not seen.
const Program kProgramsViaShell[] = {
    {"Corvanta", "corvanta_via_shell.exe", "files\\program files\\Tolvarne\\Pellquin\\Pellquin.exe",
     "files\\program files\\Tolvarne\\Pellquin"},
    {"Marlisset", "marlisset_via_shell.exe", "files\\setup.exe", ""},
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

struct ElevationCase {
    const char *name;
    DWORD directStartError; // what the direct start reports
    ChildFile childFile;
    DWORD expectedExitCode; // 0: the child starts through the shell
    const char *discRootName; // null: a plain temporary folder
};

const ElevationCase kElevationCases[] = {
    {"NeedsAdministratorRights", kErrorElevationRequired, ChildFile::StandIn, 0, nullptr},
    // The direct start works there (its paths are relative); the shell needs
    // the full paths, which only the wide calls give whole.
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
        const Disc &disc = NewDisc(elevation.childFile, 0, false, elevation.discRootName);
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
        // The shell passes the full path, in quotes.
        std::string commandLine = child.at("cmdline");
        while (!commandLine.empty() && commandLine.back() == ' ')
            commandLine.pop_back();
        EXPECT_EQ(NormalisedPath(commandLine), NormalisedPath("\"" + disc.root + "\\" + childPath + "\""));
        EXPECT_EQ(std::stoul(child.at("flags")) & STARTF_USESHOWWINDOW, static_cast<unsigned long>(STARTF_USESHOWWINDOW));
        EXPECT_EQ(std::stoul(child.at("show")), static_cast<unsigned long>(SW_SHOW));
        const auto modules = ModulesOf(GetProcessId(launcher));
        EXPECT_TRUE(modules.count("shell32.dll") && modules.count("ole32.dll")) << "the shell was not loaded";

        ASSERT_NO_FATAL_FAILURE(ExpectWaitForChildThenZero(launcher, child, 0));
        EXPECT_TRUE(WaitForReports(onPath, 1, 0).empty()) << "a program on the PATH was started";
    }
}

INSTANTIATE_TEST_SUITE_P(BothLaunchers, LauncherElevationTest, testing::ValuesIn(kProgramsViaShell), ProgramName);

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

// Built for the tests (tests/planted_library.cpp); no system has a DLL of this name.
constexpr char kPlantedLibrary[] = "planted_library.dll";

// Has the process load a library by its bare name, on a thread of its own, as
// any later LoadLibrary of its own or of a system DLL on its behalf would, and
// tells whether the library is loaded in it then. LoadLibraryA lies at the
// same offset in the process's kernel32 as in this one's.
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
        ADD_FAILURE() << "cannot reach process " << pid;
        if (process)
            CloseHandle(process);
        return false;
    }
    const SIZE_T size = std::strlen(name) + 1;
    void *remoteName = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    WriteProcessMemory(process, remoteName, name, size, nullptr);
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(kernel32 + offset),
                                       remoteName, 0, nullptr);
    EXPECT_NE(thread, nullptr) << "no thread in process " << pid;
    if (thread) {
        EXPECT_EQ(WaitForSingleObject(thread, kExitTimeoutMs), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    VirtualFreeEx(process, remoteName, 0, MEM_RELEASE);
    CloseHandle(process);
    return ModulesOf(pid).count(name) != 0;
}

// The copy of a launcher whose direct start can be made to fail.
const Program &ViaShell(const Program &program)
{
    for (const Program &copy : kProgramsViaShell) {
        if (std::string(copy.name) == program.name)
            return copy;
    }
    return program;
}

struct PlantingCase {
    const char *name;
    bool throughShell; // the copy whose direct start fails as for a child that needs administrator rights
};

const PlantingCase kPlantingCases[] = {{"DirectStart", false}, {"StartThroughTheShell", true}};

// Wine's own user32 imports version.dll, so under Wine a version.dll beside
// any GUI program is loaded before the program's first instruction; on
// Windows user32's imports come from the system folder. The planted DLL has a
// name that nothing imports, so it shows what the launcher's own search does.
TEST_P(LauncherOwnChildTest, LoadsNoDllPlantedBesideItWhileItWaits)
{
    for (const PlantingCase &planting : kPlantingCases) {
        SCOPED_TRACE(planting.name);
        const Program &program = planting.throughShell ? ViaShell(GetParam()) : GetParam();
        const Disc &disc = NewDiscOf(program, ChildFile::StandIn);
        CopyProgram(ProgramFolder() + "\\" + kPlantedLibrary, disc.root + "\\" + kPlantedLibrary);
        CopyProgram(ProgramFolder() + "\\" + kPlantedLibrary, disc.childFolder + "\\" + kPlantedLibrary);
        const ScopedVariable error("LAUNCHER_TEST_CREATE_PROCESS_ERROR",
                                   planting.throughShell ? std::to_string(kErrorElevationRequired) : "");

        HANDLE launcher = StartOf(program, disc, disc.root);
        ASSERT_NE(launcher, nullptr);
        const std::vector<Report> reports = WaitForReports(disc, 1, kStartTimeoutMs);
        ASSERT_EQ(reports.size(), 1u) << "the child did not start";

        // The child has no restriction of its own, so the copy beside it is
        // loaded there: the check can see a planted DLL.
        EXPECT_TRUE(LoadsByBareName(ProcessId(reports[0]), kPlantedLibrary)) << "the child did not load it";
        EXPECT_FALSE(LoadsByBareName(GetProcessId(launcher), kPlantedLibrary))
            << "the DLL planted beside the launcher was loaded into it";
        ASSERT_NO_FATAL_FAILURE(ExpectWaitForChildThenZero(launcher, reports[0], 0));
    }
}

} // namespace
