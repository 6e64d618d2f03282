// Corvanta: runs the product straight from the disc, in the product's own folder.

#include <windows.h>

#include "launch_sequence.h"

// Relative to the launcher's current directory, the folder that holds "files".
static const char kProductPath[] = "files\\program files\\Tolvarne\\Pellquin\\Pellquin.exe";
static const char kProductFolder[] = "files\\program files\\Tolvarne\\Pellquin\\";

// Ignores its arguments; the exit code is the launch sequence's result.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return LaunchAndWait(kProductPath, kProductFolder);
}
