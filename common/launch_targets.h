// What each launcher starts: its child's path and the folder it starts the
// child in, relative to the launcher's current directory, the disc root that
// holds "files". The launchers, their tests and the benchmark read them here.
#pragma once

// Corvanta runs the product in the product's own folder.
static const char kProductPath[] = "files\\program files\\Tolvarne\\Pellquin\\Pellquin.exe";
static const char kProductFolder[] = "files\\program files\\Tolvarne\\Pellquin\\";

// Marlisset starts the installer, which inherits the launcher's current
// directory rather than moving into "files" (its folder argument is null).
static const char kInstallerPath[] = "files\\setup.exe";
