#pragma once

#include <QString>

// The program's version, "1.0.3": the project's version, set by the build
// (CMakeLists.txt is its one home).
QString ProgramVersion();

// A version as the directory window's version label shows it and the
// directory run's first line names it: "1.0.3" reads "1.00.03" (minor and
// patch in two digits each).
QString VersionCaption(const QString& version = ProgramVersion());
