#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

// The executable's file name without directory.
QString ExecutableFileName();

// The program's title, used for message boxes and the taskbar: the
// executable's file name up to its first ".", every character after the first
// in lower case ("VelmoraTesselAD" gives "Velmoratesselad").
QString ProgramTitle(const QString& executableFileName);
QString ProgramTitle();

// The field storage file of a program: in the settings directory, named after
// the executable with its extension replaced by ".INI".
QString FieldStorageFileName(const QString& executableFileName);
QString FieldStoragePath();

// Program start and end, the same for both programs: the application object
// and the error reporter, the start-up environment (an error there ends the
// program with its text on standard error and in an error box, before any
// window exists), the main window, the message loop, and the release in
// reverse order. Returns the process's exit status. The single argument
// "--version" prints the program's name and version instead.
int RunProgram(int& argc, char** argv, const std::function<std::unique_ptr<QWidget>()>& createMainWindow);
