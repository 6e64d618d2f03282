// Starting a child through the shell, for a child that needs administrator
// rights: only the shell can ask Windows for the user's consent.
#pragma once

#include <windows.h>

// Starts applicationPath (relative to the current directory) through the
// shell, in workingDirectory or the current directory when that is null, and
// waits until the child process has ended. Returns 0 once it has ended, or
// at once when the shell started it without handing out a process handle;
// returns the platform's error code (never 0) when it could not be started,
// ERROR_CANCELLED when the user declined the consent prompt.
int LaunchThroughShellAndWait(const char *applicationPath, const char *workingDirectory);
