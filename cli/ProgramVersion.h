#pragma once

#include <QString>

// The program's version, "1.0.3": the project's version, set by the build.
QString ProgramVersion();

// The same version as the directory window's caption shows it ("1.00.03"),
// which the run writes in its first line.
QString VersionCaption();
