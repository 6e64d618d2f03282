// The exit code of a start that failed, shared by the direct start and the
// start through the shell.
#pragma once

#include <windows.h>

// The platform's error code for the start that has just failed (1 if it gave
// none), so that the exit code tells why rather than pretending success.
int ReportFailedStart();
