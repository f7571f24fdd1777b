/*
 * Starts and ends a windowed program. A lone "--version" argument is answered before any
 * application object exists. Otherwise the application object is built, its desktop name and icon
 * are taken from the executable's file name, the start-up environment is initialised, the main
 * window is made by the caller's factory, and the message loop runs. A failure in initialisation
 * or in the factory goes to standard error, and to an error box where the platform has a display,
 * and gives status 1. The environment is released only after the window is destroyed.
 */
#include "ProgramStart.h"

#include "ErrorReporter.h"
#include "ProgramVersion.h"
#include "StartupEnvironment.h"
#include "VelmoraError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Platforms where nobody could answer a modal box: the error then goes to
// standard error only, and the program still ends.
bool HasInteractiveDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void ReportStartFailure(const QString& text)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(ExecutableFileName()), qPrintable(text));
    std::fflush(stderr);
    if (HasInteractiveDisplay())
        ErrorReporter::ShowErrorBox(text);
}

}  // namespace

QString ExecutableFileName()
{
    // Without an application object, as before RunProgram builds one, the path and so the name are
    // empty.
    const QString path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return QFileInfo(path).fileName();
}

QString ProgramTitle(const QString& executableFileName)
{
    // Keeps the text before the first dot, then lowers all but its first character: "VELMORA.EXE"
    // gives "VELMORA", then "Velmora"; a one-character title stays as it is.
    QString title = executableFileName.section(u'.', 0, 0);
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title;
}

QString ProgramTitle()
{
    return ProgramTitle(ExecutableFileName());
}

QString FieldStorageFileName(const QString& executableFileName)
{
    // The last dot counts, and only past position 0: "a.b.exe" gives "a.b.INI", while ".rc" keeps
    // its whole name and gives ".rc.INI".
    const qsizetype dot = executableFileName.lastIndexOf(u'.');
    const QString stem = dot > 0 ? executableFileName.left(dot) : executableFileName;
    return stem + QStringLiteral(".INI");
}

QString FieldStoragePath()
{
    return GetWindowsDir() + u'/' + FieldStorageFileName(ExecutableFileName());
}

int RunProgram(int& argc, char** argv, const std::function<std::unique_ptr<QWidget>()>& createMainWindow)
{
    // Answered before the application object exists, so that it needs no display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // Prints the part of argv[0] after its last slash, or all of it when it has none.
        const char* slash = std::strrchr(argv[0], '/');
        std::printf("%s %s\n", slash ? slash + 1 : argv[0], qPrintable(ProgramVersion()));
        return 0;
    }

    VelmoraApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(ExecutableFileName());
    QGuiApplication::setWindowIcon(QIcon::fromTheme(ExecutableFileName()));

    try {
        InitStartupEnvironment();
    } catch (...) {
        ReportStartFailure(DescribeCurrentException());
        return 1;
    }

    // Status stays 1 when the factory throws or returns null. The inner block destroys the window
    // before DoneStartupEnvironment runs.
    int status = 1;
    {
        std::unique_ptr<QWidget> window;
        try {
            window = createMainWindow();
        } catch (...) {
            ReportStartFailure(DescribeCurrentException());
        }
        if (window) {
            window->show();
            status = QApplication::exec();
        }
    }
    DoneStartupEnvironment();
    return status;
}
