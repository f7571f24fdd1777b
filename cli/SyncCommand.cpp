#include "SyncCommand.h"

#include "ConsoleOutput.h"
#include "DirectoryImportRun.h"
#include "ErrorText.h"
#include "PasswordSource.h"
#include "ProgramVersion.h"
#include "RunReport.h"
#include "SearchCommandLine.h"
#include "SpreadsheetImportRun.h"
#include "StartupEnvironment.h"
#include "JournalRetention.h"
#include "StopSignals.h"
#include "UndoRun.h"
#include "VelmoraError.h"

#include <QDateTime>

#include <unistd.h>

namespace {

const QString ErrorPrefix = QStringLiteral("velmora-sync: ");

// How a run ended, as the exit status, the report's outcome and the error.
struct Ending {
    int Status = ExitFailed;
    QString Outcome = QStringLiteral("failed");
    FailureDescription Failure;  // Text empty: none
    RunResult Result;
    qint64 UndoOf = 0;  // an undo: the run it took back
};

// The run's panes and message box.
struct Console {
    explicit Console(bool quiet)
        : output(STDOUT_FILENO),
          memo1(output, QStringLiteral("Processing"), quiet),
          memo2(output, QStringLiteral("New"), quiet),
          plain(output, QString(), quiet)
    {
    }
    // On a terminal, what was printed comes before the error or log line.
    void WriteError(const QString& line)
    {
        output.Flush();
        WriteErrorLine(line);
    }
    OutputWriter output;
    ConsolePane memo1;
    ConsolePane memo2;
    // An undo's lines ("Restore: ...", "Left: ...") as they are.
    ConsolePane plain;
    KeptMessages messages;
};

RunResult ExecuteDirectoryRun(const SyncArguments& arguments, const RunOptions& options, const QString& password,
                              Console& console)
{
    DirectoryImportRun run(console.memo1, console.memo2, console.messages, options);
    run.SetNetworkTimeout(arguments.TimeoutMs);
    run.SetTrustedCertificatesFile(arguments.CaFile);
    if (!arguments.Quiet) {
        run.SetSearchLog([&arguments, &console, &password](const DirectorySearchRequest& search) {
            console.WriteError(MaskSecret(LdapSearchCommandLine(search, arguments.CaFile), password));
        });
    }
    const DirectoryRunFields fields{VersionCaption(), arguments.Server, arguments.Login,
                                    password,         arguments.BaseDN, arguments.Database};
    return run.Execute(fields);
}

// What lets a run from another source go on.
QString SourceGuardHint(const RunResult& result)
{
    return result.RefusedBy == RefusalGuard::SourceGuard
               ? QStringLiteral(" Give --new-source to run from this source anyway.")
               : QString();
}

Ending EndingOf(const RunResult& result, const KeptMessages& messages)
{
    Ending ending;
    ending.Result = result;
    switch (result.Outcome) {
    case RunOutcome::Done:
        ending.Status = ExitDone;
        ending.Outcome = QStringLiteral("ok");
        break;
    case RunOutcome::Previewed:
        ending.Status = ExitDone;
        ending.Outcome = QStringLiteral("dry-run");
        break;
    case RunOutcome::Refused:
        ending.Status = ExitRefused;
        ending.Outcome = QStringLiteral("refused");
        ending.Failure = {result.RefusalText + SourceGuardHint(result), DatabaseWrites::None, true};
        break;
    case RunOutcome::Cancelled:
        ending.Outcome = QStringLiteral("cancelled");
        ending.Failure = {QStringLiteral("Stopped by %1 while reading the source: nothing was changed.")
                              .arg(StopSignalName(ReceivedStopSignal())),
                          DatabaseWrites::None, true};
        break;
    case RunOutcome::NotStarted:
        // The database or the input was not found: a message said so.
        ending.Failure.Text = messages.texts.join(u'\n');
        if (ending.Failure.Text.isEmpty())
            ending.Failure.Text = QStringLiteral("The run did not start.");
        break;
    }
    return ending;
}

// Start-up, the password and the run; every error ends in the result.
Ending Execute(const SyncArguments& arguments, Console& console, QString& password)
{
    try {
        InitStartupEnvironment();
        StopSignalProgress stopSignals;
        RunOptions options;
        options.Progress = &stopSignals;
        options.Preview = arguments.DryRun;
        // A malformed setting fails the start even when --max-block overrides it.
        options.Limit = BlockLimit::Configured();
        if (arguments.Limit)
            options.Limit = *arguments.Limit;
        options.Question = nullptr;  // never asks: over the limit means refused
        options.NewSourceAccepted = arguments.NewSource;
        options.JournalDays = ConfiguredJournalDays();
        if (arguments.Action == SyncAction::Undo) {
            UndoRun run(console.plain, console.plain, console.messages, options);
            const UndoResult undone = run.Execute(arguments.Database, arguments.RunId);
            Ending ending = EndingOf(undone.Run, console.messages);
            ending.UndoOf = undone.UndoneRun;
            return ending;
        }
        if (arguments.Source == SyncSource::Workbook) {
            SpreadsheetImportRun run(console.memo1, console.memo2, console.messages, options);
            return EndingOf(run.Execute(arguments.Input, arguments.Database), console.messages);
        }
        password = ReadDirectoryPassword(arguments);
        return EndingOf(ExecuteDirectoryRun(arguments, options, password, console), console.messages);
    } catch (...) {
        Ending ending;
        ending.Failure = DescribeCurrentFailure();
        ending.Status = FailureExitStatus(ending.Failure.Writes);
        return ending;
    }
}

RunReport ReportOf(const SyncArguments& arguments, const QDateTime& started, const Ending& ending)
{
    RunReport report;
    report.Source = arguments.Action == SyncAction::Undo        ? QStringLiteral("undo")
                    : arguments.Source == SyncSource::Directory ? QStringLiteral("directory")
                                                                : QStringLiteral("workbook");
    report.RunId = ending.Result.RunId;
    if (ending.UndoOf > 0)
        report.UndoOf = ending.UndoOf;
    report.Started = started;
    report.Ended = QDateTime::currentDateTimeUtc();
    report.Outcome = ending.Outcome;
    report.Counts = ending.Result.Counts;
    report.NewlyBlockedLogins = ending.Result.NewlyBlockedLogins;
    report.Error = ending.Failure.Text;
    return report;
}

}  // namespace

int RunSyncCommand(const SyncArguments& arguments)
{
    const QDateTime started = QDateTime::currentDateTimeUtc();
    CatchStopSignals();
    Console console(arguments.Quiet);
    QString password;
    Ending ending = Execute(arguments, console, password);
    DoneStartupEnvironment();
    if (const int signal = ReceivedStopSignal(); signal != 0 && ending.Status == ExitDone) {
        console.WriteError(ErrorPrefix
                           + QStringLiteral("%1 came too late to cancel the run, which had begun writing the user "
                                            "database and was finished first.")
                                 .arg(StopSignalName(signal)));
    }

    if (!ending.Failure.Text.isEmpty()) {
        ending.Failure.Text = ErrorLineText(ending.Failure, password);
        console.WriteError(ErrorPrefix + ending.Failure.Text);
    }
    if (!arguments.ReportFile.isEmpty()) {
        try {
            WriteRunReport(arguments.ReportFile, ReportOf(arguments, started, ending));
        } catch (...) {
            console.WriteError(ErrorPrefix + MaskSecret(DescribeCurrentException(), password)
                               + QStringLiteral(" (the run itself ended: %1)").arg(ending.Outcome));
            return ExitFailed;
        }
    }
    return ending.Status;
}
