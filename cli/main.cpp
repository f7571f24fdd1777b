// velmora-sync: the directory and workbook runs of the two windows, for
// scheduled and scripted use. See velmora-sync(1).

#include "ConsoleOutput.h"
#include "HistoryCommand.h"
#include "ProgramVersion.h"
#include "SyncArguments.h"
#include "SyncCommand.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-sync"));
    QCoreApplication::setApplicationVersion(ProgramVersion());

    SyncArguments arguments;
    try {
        arguments = ParseSyncArguments(QCoreApplication::arguments().mid(1));
    } catch (const UsageError& error) {
        WriteErrorLine(QStringLiteral("velmora-sync: ") + error.Text());
        WriteErrorLine(QStringLiteral("Try 'velmora-sync --help'."));
        return ExitUsage;
    }
    if (arguments.Action == SyncAction::Help) {
        std::fputs(SyncUsageText().toUtf8().constData(), stdout);
        return ExitDone;
    }
    if (arguments.Action == SyncAction::Version) {
        std::printf("velmora-sync %s\n", qPrintable(ProgramVersion()));
        return ExitDone;
    }
    if (arguments.Action == SyncAction::History)
        return RunHistoryCommand(arguments);
    return RunSyncCommand(arguments);
}
