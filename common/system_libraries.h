// DLLs from the system folder only: the launcher may run from a download
// folder or a copied disc, where anyone can put a DLL beside it.
#pragma once

#include <windows.h>

// Restricts the DLL search of this process to the system folder, so that a
// DLL loaded by bare name (by the launcher or by a system library on its
// behalf) never comes from the launcher's folder or the current directory.
// Does nothing on a Windows that lacks the call (Windows 7 without its 2011
// update). The setting is the process's own; a child is not affected.
void RestrictDllSearchToSystemFolder();

// Loads a DLL of the system folder by its full path; null if it cannot.
HMODULE LoadSystemLibrary(const char *name);

// GetProcAddress hands out a generic pointer; going through a pointer to a
// function without parameters keeps the compiler from warning about the cast.
template <typename Call> Call ProcAddress(HMODULE module, const char *name)
{
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
