// What the launcher copies with substituted imports (import_substitutes.cpp)
// share with the tests that run them.
#pragma once

#include <windows.h>

// Built for the tests (planted_library.cpp); no system has a DLL of this name.
constexpr char kPlantedLibraryName[] = "planted_library.dll";

// The exit code of a copy whose start found the planted DLL: an application
// code (bit 29), which no platform call reports.
constexpr DWORD kPlantedLibraryLoaded = 0x20000001;
