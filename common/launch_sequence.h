// The launch sequence both disc launchers run: start a child program by a
// fixed relative path, bring one of its windows forward, wait for it to end.
#pragma once

#include <windows.h>

// Starts the program at applicationPath (relative to the current directory)
// in workingDirectory, or in the launcher's own current directory when that is
// null, makes one activation pass over the child's windows and waits until the
// child process has ended. Returns 0 once the child has ended, whatever its own
// exit code; if the child could not be started, returns the platform's error
// code for the failed start (never 0) without waiting. A child that needs
// administrator rights is started through the shell's consent prompt instead.
// From the first step on, the process loads DLLs from the system folder only.
int LaunchAndWait(const char *applicationPath, const char *workingDirectory);

// Brings forward the first top-level window, in enumeration order, created by
// the given thread. Returns what EnumWindows returns: FALSE once a window was
// found (the callback stopped the walk), TRUE when none was.
BOOL ActivateWindowOfThread(DWORD threadId);

// EnumWindows callback: if hwnd was created by the thread passed in lParam,
// brings it to the foreground, shows it and returns FALSE to end the walk;
// otherwise returns TRUE to go on.
BOOL CALLBACK ActivateIfOwnedByThread(HWND hwnd, LPARAM lParam);
