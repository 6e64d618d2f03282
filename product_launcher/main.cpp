// Corvanta: runs the product straight from the disc, in the product's own folder.

#include <windows.h>

#include "launch_sequence.h"
#include "launch_targets.h"

// Ignores its arguments; the exit code is the launch sequence's result.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return LaunchAndWait(kProductPath, kProductFolder);
}
