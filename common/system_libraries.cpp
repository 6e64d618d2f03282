// Keeps the launcher's DLLs to the system folder.

#include "system_libraries.h"

namespace {

using SetDefaultDllDirectoriesCall = BOOL(WINAPI *)(DWORD);

} // namespace

void RestrictDllSearchToSystemFolder()
{
    // Found at run time: Windows 7 has it only with KB2533623.
    const auto setDefaultDllDirectories =
        ProcAddress<SetDefaultDllDirectoriesCall>(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
    if (setDefaultDllDirectories)
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

HMODULE LoadSystemLibrary(const char *name)
{
    char path[MAX_PATH];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0)
        return nullptr;
    if (length + 1 + static_cast<UINT>(lstrlenA(name)) >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    path[length] = '\\';
    lstrcpyA(path + length + 1, name);
    // With a full path, the altered search order looks for the DLL's own
    // dependencies in its folder, the system folder, first.
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
