// Marlisset: starts the product's installer from the disc.

#include <windows.h>

#include "launch_sequence.h"
#include "launch_targets.h"

// Ignores its arguments; the exit code is the launch sequence's result.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return LaunchAndWait(kInstallerPath, nullptr);
}
