// A DLL of a name that no system has, which the tests plant beside a launcher
// and beside its child: loaded by bare name, it must never come into the
// launcher's process, while the child (which has no such restriction) loads it.

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
