// velmora-sync: the directory and workbook runs of the two windows, for
// scheduled and scripted use. See velmora-sync(1).

#include "CheckCommand.h"
#include "ConsoleOutput.h"
#include "HistoryCommand.h"
#include "ProgramVersion.h"
#include "SyncArguments.h"
#include "SyncCommand.h"

#include <QCoreApplication>
#include <QByteArrayView>

#include <cstdio>

namespace {

// The Qt libraries' own warnings ("QSqlQuery::exec: database not open"
// after a lost server, ...) would follow the command's one error line and
// blur it; --debug lets them through.
void DropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// Checked whole: a decoder fed the text keeps an incomplete last sequence
// waiting for more instead of reporting it.
bool IsUtf8(const char* text)
{
    return QByteArrayView(text).isValidUtf8();
}

// Qt turns every byte that is not UTF-8 into U+FFFD: a file name in another
// encoding would name no file, and the run would say "Not found".
void RefuseArgumentsThatAreNotUtf8(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (!IsUtf8(argv[i])) {
            throw UsageError(QStringLiteral("the argument \"%1\" is not UTF-8 text; name the file by a UTF-8 "
                                            "name (rename it, or make a link to it)")
                                 .arg(QString::fromUtf8(argv[i])));
        }
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    qInstallMessageHandler(DropQtMessage);
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-sync"));
    QCoreApplication::setApplicationVersion(ProgramVersion());

    SyncArguments arguments;
    try {
        RefuseArgumentsThatAreNotUtf8(argc, argv);
        arguments = ParseSyncArguments(QCoreApplication::arguments().mid(1));
    } catch (const UsageError& error) {
        WriteErrorLine(QStringLiteral("velmora-sync: ") + error.Text());
        WriteErrorLine(TryHelpLine());
        return ExitUsage;
    }
    if (arguments.Debug)
        qInstallMessageHandler(nullptr);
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
    if (arguments.Action == SyncAction::Check)
        return RunCheckCommand(arguments);
    return RunSyncCommand(arguments);
}
