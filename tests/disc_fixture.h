// A throw-away distribution disc in a temporary folder, with a real launcher at
// its root and the stand-in child at the child's path, and the means to start
// the launcher and to watch and release the children it starts.
#pragma once

#include <windows.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

// What a launcher starts (launch_targets.h), as the tests expect it.
struct Program {
    const char *name;        // for test names
    const char *exe;         // the launcher's file, at the disc root
    const char *childPath;   // relative to the disc root
    const char *childFolder; // where the child must start, relative to the disc root, as the launcher
                             // passes it; null: the launcher's own current directory
};

// Names the program in test output.
void PrintTo(const Program &program, std::ostream *os);

// What lies at the child's path on a disc.
enum class ChildFile { StandIn, Missing, NotAProgram };

// One stand-in's report of what it saw at start-up (role, pid, parent, cwd,
// cmdline, window, marker, flags, show).
using Report = std::map<std::string, std::string>;

// Folder of the running test program, where the build puts every program.
std::string ProgramFolder();

// Folder of the launchers under test: LAUNCHER_FOLDER when set (for example
// signed copies), otherwise the program folder. A LAUNCHER_FOLDER that does
// not hold both launchers ends the test program with a message, so that a
// run meant for other copies never passes on the program folder's.
std::string LauncherFolder();

// A new empty folder under the temporary folder.
std::string MakeTempFolder(const char *prefix);

void RemoveFolder(const std::string &folder);

// A UTF-8 path as the wide calls take it.
std::wstring Wide(const std::string &utf8);

// Copies a file, making the folders of its new place.
void CopyProgram(const std::string &from, const std::string &to);

// Lower case, '/' as '\', no trailing '\': for comparing Windows paths.
std::string NormalisedPath(std::string path);

// Paths in UTF-8.
struct Disc {
    std::string root;        // holds "files" and the launcher
    std::string childFolder; // the folder of the child's file, where reports appear
};

// The stand-in's settings (stand_in.ini).
struct StandInSettings {
    int exitCode = 0;
    bool spawn = false;  // starts a grandchild and exits at once
    bool window = false; // creates a hidden top-level window first
};

// Lays out a disc for the program, with the stand-in's settings; with rootName
// (UTF-8), the disc root is a folder of that name.
Disc MakeDisc(const Program &program, ChildFile childFile, const StandInSettings &settings = {},
              const char *rootName = nullptr);

// Starts the launcher at the disc root with the given current directory, show
// state and text after the program name on its command line; with
// inheritHandles, it inherits the test's inheritable handles.
PROCESS_INFORMATION StartLauncher(const Disc &disc, const Program &program,
                                  const std::string &currentDirectory, WORD showState,
                                  const std::string &arguments, bool inheritHandles = false);

// Waits until at least count reports have appeared in the disc's child folder,
// or the time-out has passed; returns those there are.
std::vector<Report> WaitForReports(const Disc &disc, size_t count, DWORD timeoutMs);

// Lets a waiting stand-in exit.
bool ReleaseStandIn(DWORD pid);

// Releases every stand-in that reported on the disc, so that none is left running.
void ReleaseAllStandIns(const Disc &disc);

DWORD ProcessId(const Report &report);

// The key=value lines of a file (a report, or what a test copy recorded);
// empty when there is no such file.
Report ReadKeyValues(const std::string &utf8Path);
