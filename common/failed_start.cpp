// The exit code of a start that failed.

#include "failed_start.h"

int ReportFailedStart()
{
    DWORD error = GetLastError();
    return error != 0 ? static_cast<int>(error) : 1;
}
