// Marlisset: starts the product's installer from the disc.

#include <windows.h>

#include "launch_sequence.h"

// Relative to the launcher's current directory, the folder that holds "files";
// the installer inherits that directory rather than moving into "files".
static const char kInstallerPath[] = "files\\setup.exe";

// Ignores its arguments; the exit code is the launch sequence's result.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return LaunchAndWait(kInstallerPath, nullptr);
}
