// Times three ways to run a child that ends at once, interleaved round by round:
//   A  the launcher, which starts the child and waits for it;
//   B  the floor: the floor program (same DLLs, one window walk), then the
//      child started directly;
//   C  what a user would script instead: cmd /c start /wait.
// Usage: startup_bench DISC_ROOT ROUNDS. DISC_ROOT holds Corvanta.exe,
// floor_program.exe and the child at the product's path. Prints each
// variant's median in milliseconds and the ratios A/B and A/C.

#include <windows.h>

#include "launch_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double Now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Runs a command line in a folder and waits for it; false if it could not start.
bool Run(const std::string &application, std::string commandLine, const std::string &folder)
{
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(application.empty() ? nullptr : application.c_str(), &commandLine[0], nullptr, nullptr,
                        FALSE, 0, nullptr, folder.c_str(), &si, &pi))
        return false;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_bench DISC_ROOT ROUNDS\n");
        return 2;
    }
    const std::string root = argv[1];
    const int rounds = std::max(1, std::atoi(argv[2]));
    const std::string launcher = root + "\\Corvanta.exe";
    const std::string floor = root + "\\floor_program.exe";
    // Corvanta's child, in the folder Corvanta gives it; for cmd's /D without
    // the trailing backslash, which would stand before a closing quote.
    const std::string folder = std::string(kProductFolder).substr(0, sizeof(kProductFolder) - 2);
    const std::string child = root + "\\" + kProductPath;
    const std::string childFolder = root + "\\" + folder;
    const std::string viaCmd = "cmd.exe /c start \"\" /wait /D \"" + folder + "\" \"" + kProductPath + "\"";

    std::vector<double> a, b, c;
    bool ok = true;
    // One unmeasured round first, so that no variant pays for a cold cache alone.
    for (int round = -1; round < rounds && ok; ++round) {
        double t0 = Now();
        ok &= Run(launcher, "\"" + launcher + "\"", root);
        double t1 = Now();
        ok &= Run(floor, "\"" + floor + "\"", root);
        ok &= Run(child, "\"" + child + "\"", childFolder);
        double t2 = Now();
        ok &= Run("", viaCmd, root);
        double t3 = Now();
        if (round >= 0) {
            a.push_back(t1 - t0);
            b.push_back(t2 - t1);
            c.push_back(t3 - t2);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "startup_bench: a program did not start\n");
        return 1;
    }
    std::printf("rounds %d\nA %.3f\nB %.3f\nC %.3f\nA/B %.3f\nA/C %.3f\n", rounds, Median(a), Median(b), Median(c),
                Median(a) / Median(b), Median(a) / Median(c));
    return 0;
}
