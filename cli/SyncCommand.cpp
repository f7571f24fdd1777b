#include "SyncCommand.h"

#include "CommandMetrics.h"
#include "ConsoleOutput.h"
#include "DirectoryImportRun.h"
#include "ErrorText.h"
#include "JournalRetention.h"
#include "OutOfMemoryEnding.h"
#include "PasswordSource.h"
#include "ProgramVersion.h"
#include "ProgressLine.h"
#include "RunReport.h"
#include "SearchCommandLine.h"
#include "SpreadsheetImportRun.h"
#include "StartupEnvironment.h"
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
    QStringList SearchReferences;
    QString DirectoryKind;
    QStringList SkippedMembers;
    qint64 UndoOf = 0;  // an undo: the run it took back
};

// The run's panes and message box, and its progress on a terminal.
struct Console {
    explicit Console(bool quiet)
        : progress(STDERR_FILENO, !quiet),
          output(STDOUT_FILENO, &progress),
          panes(output),
          memo1(panes, QStringLiteral("Processing"), quiet),
          memo2(panes, QStringLiteral("New"), quiet),
          plain(panes, QString(), quiet)
    {
    }
    // On a terminal, what was printed comes before the error or log line.
    void WriteError(const QString& line)
    {
        output.Flush();
        progress.WriteAbove(STDERR_FILENO, line.toUtf8() + '\n');
    }
    ProgressLine progress;
    OutputWriter output;
    PaneOutput panes;
    ConsolePane memo1;
    ConsolePane memo2;
    // An undo's lines ("Restore: ...", "Left: ...") as they are.
    ConsolePane plain;
    KeptMessages messages;
};

// Cancels on a stop signal, as long as the run may be cancelled; holds the
// panes' lines from the moment the run begins to change the database; shows
// how far the run is on a terminal.
class CommandProgress : public StopSignalProgress {
public:
    CommandProgress(PaneOutput& panes, ProgressLine& line)
        : panes_(panes),
          line_(line)
    {
    }
    void SourceRead(qsizetype records) override
    {
        if (line_.Enabled())
            line_.Show(ErrorPrefix + QStringLiteral("read %1 records").arg(records));
    }
    bool BeginApplying(qsizetype total) override
    {
        if (CancelRequested())
            return false;
        panes_.Hold();
        ShowApplied(0, total, true);
        return true;
    }
    void Applying(qsizetype done, qsizetype total) override { ShowApplied(done, total, false); }

private:
    void ShowApplied(qsizetype done, qsizetype total, bool newStage)
    {
        if (line_.Enabled())
            line_.Show(ErrorPrefix + QStringLiteral("applied %1 of %2").arg(done).arg(total), newStage);
    }

    PaneOutput& panes_;
    ProgressLine& line_;
};

QString SummaryLine(const RunCounts& counts)
{
    return QStringLiteral(
               "Summary: created %1, updated %2, reactivated %3, newly blocked %4, skipped %5, "
               "departments created %6")
        .arg(counts.Created)
        .arg(counts.Updated)
        .arg(counts.Reactivated)
        .arg(counts.NewlyBlocked)
        .arg(counts.Skipped)
        .arg(counts.DepartmentsCreated);
}

}  // namespace

DirectorySettings DirectorySettingsOf(const SyncArguments& arguments)
{
    DirectorySettings settings = DirectorySettings::Configured();
    if (!arguments.Group.isEmpty())
        settings.Group = arguments.Group;
    settings.Nested = settings.Nested || arguments.Nested;
    settings.StartTls = settings.StartTls || arguments.StartTls;
    if (arguments.Kerberos)
        settings.Auth = DirectoryAuth::Kerberos;
    if (arguments.MaxMembers)
        settings.MaxMembers = *arguments.MaxMembers;
    if (arguments.Kind)
        settings.Kind = *arguments.Kind;
    if (!arguments.CaFile.isEmpty())
        settings.CaFile = arguments.CaFile;
    return settings;
}

RunOptions CommandRunOptions(const SyncArguments& arguments)
{
    RunOptions options;
    options.Preview = arguments.DryRun;
    // A malformed setting fails the start even when --max-block overrides it.
    options.Limit = BlockLimit::Configured();
    if (arguments.Limit)
        options.Limit = *arguments.Limit;
    if (arguments.AllowEmptySource)
        options.Limit = options.Limit.AllowingEmptySource();
    options.Question = nullptr;  // never asks: over the limit means refused
    options.NewSourceAccepted = arguments.NewSource;
    options.JournalDays = ConfiguredJournalDays();
    return options;
}

namespace {

RunResult ExecuteDirectoryRun(const SyncArguments& arguments, const DirectorySettings& settings,
                              const RunOptions& options, const QString& password, Console& console,
                              Ending& facts)
{
    DirectoryImportRun run(console.memo1, console.memo2, console.messages, options);
    run.SetNetworkTimeout(arguments.TimeoutMs);
    run.SetDirectorySettings(settings);
    if (!arguments.Quiet) {
        run.SetClearTextNotice([&console](const QString& notice) { console.WriteError(ErrorPrefix + notice); });
        run.SetDirectoryNotice([&console](const QString& notice) { console.WriteError(ErrorPrefix + notice); });
    }
    if (!arguments.Quiet) {
        run.SetSearchLog([&arguments, &console, &password](const DirectorySearchRequest& search) {
            console.WriteError(ErrorPrefix + QStringLiteral("directory kind: %1").arg(search.Kind));
            console.WriteError(MaskSecret(LdapSearchCommandLine(search, arguments.CaFile), password));
        });
    }
    const DirectoryRunFields fields{VersionCaption(), arguments.Server, arguments.Login,
                                    password,         arguments.BaseDN, arguments.Database};
    // The kind and the skipped members go into the report of a failed run too.
    const auto keepFacts = [&facts, &run] {
        facts.DirectoryKind = DirectoryKindName(run.KindInUse());
        facts.SkippedMembers = run.SkippedMembers();
    };
    RunResult result;
    try {
        result = run.Execute(fields);
    } catch (...) {
        keepFacts();
        throw;
    }
    keepFacts();
    const QStringList& searchReferences = facts.SearchReferences = run.SearchReferences();
    if (!searchReferences.isEmpty()) {
        console.WriteError(ErrorPrefix
                           + QStringLiteral("%1 search references were not followed").arg(searchReferences.size()));
    }
    return result;
}

// What a simple bind lacks on the command line, unless velmora.ini chooses
// Kerberos, which needs neither a bind name nor a password. Empty: nothing.
QString LackedForTheBind(const SyncArguments& arguments)
{
    if (arguments.SimpleBindLacks.isEmpty())
        return {};
    try {
        InitStartupEnvironment();
        if (DirectorySettingsOf(arguments).Auth == DirectoryAuth::Kerberos)
            return {};
    } catch (...) {
        return {};  // a start-up error: the run reports it
    }
    return arguments.SimpleBindLacks;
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
        ending.Status = result.RefusalText.isEmpty() ? ExitDone : ExitRefused;
        ending.Outcome = QStringLiteral("dry-run");
        if (!result.RefusalText.isEmpty())
            ending.Failure = {QStringLiteral("Dry run: the run itself would be refused. ") + result.RefusalText
                                  + SourceGuardHint(result),
                              DatabaseWrites::None, true};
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
    Ending facts;  // a directory run's, kept when it fails
    try {
        InitStartupEnvironment();
        CommandProgress progress(console.panes, console.progress);
        RunOptions options = CommandRunOptions(arguments);
        options.Progress = &progress;
        if (arguments.Action == SyncAction::Undo) {
            UndoRun run(console.plain, console.plain, console.messages, options);
            const UndoResult undone = run.Execute(arguments.Database, arguments.RunId);
            Ending ending = EndingOf(undone.Run, console.messages);
            ending.UndoOf = undone.UndoneRun;
            return ending;
        }
        if (arguments.Source == SourceKind::Workbook) {
            SpreadsheetImportRun run(console.memo1, console.memo2, console.messages, options);
            return EndingOf(run.Execute(arguments.Input, arguments.Database), console.messages);
        }
        const DirectorySettings settings = DirectorySettingsOf(arguments);
        // The Kerberos bind needs no password: none is read.
        if (settings.Auth == DirectoryAuth::Simple)
            password = ReadDirectoryPassword(arguments);
        Ending ending = EndingOf(ExecuteDirectoryRun(arguments, settings, options, password, console, facts),
                                 console.messages);
        ending.SearchReferences = facts.SearchReferences;
        ending.DirectoryKind = facts.DirectoryKind;
        ending.SkippedMembers = facts.SkippedMembers;
        return ending;
    } catch (...) {
        Ending ending;
        ending.Failure = DescribeCurrentFailure();
        if (ending.Failure.Kind == FailureKind::OutOfMemory)
            OutOfMemoryEnding::ReleaseReserve();
        ending.Status = FailureExitStatus(ending.Failure.Writes);
        ending.DirectoryKind = facts.DirectoryKind;
        ending.SkippedMembers = facts.SkippedMembers;
        return ending;
    }
}

RunReport ReportOf(const SyncArguments& arguments, const QDateTime& started, const Ending& ending)
{
    RunReport report;
    report.Source = SourceKindName(arguments.Action == SyncAction::Undo ? SourceKind::Undo : arguments.Source);
    report.RunId = ending.Result.RunId;
    if (ending.UndoOf > 0)
        report.UndoOf = ending.UndoOf;
    report.Started = started;
    report.Ended = QDateTime::currentDateTimeUtc();
    report.Outcome = ending.Outcome;
    report.Counts = ending.Result.Counts;
    report.NewlyBlockedLogins = ending.Result.NewlyBlockedLogins;
    report.Error = ending.Failure.Text;
    report.SearchReferences = ending.SearchReferences;
    report.DirectoryKind = ending.DirectoryKind;
    report.SkippedMembers = ending.SkippedMembers;
    if (!ending.Result.JournalNotice.isEmpty())
        report.Notices << ending.Result.JournalNotice;
    return report;
}

// The exit status when the report or the metrics file could not be written:
// a committed run says so apart from every run that changed nothing.
int StatusAfterLostOutput(bool committed, int status)
{
    if (committed)
        return ExitReportLost;
    return status == ExitDone ? ExitFailed : status;
}

RunMetrics MetricsOf(const MetricsTarget& target, const QDateTime& started, const Ending& ending)
{
    return RunMetrics{target.SourceKind, target.Source,       started, QDateTime::currentDateTimeUtc(),
                      ending.Outcome,    ending.Result.Counts};
}

// The panes, the error line and the report of a run that ended.
int Finish(const SyncArguments& arguments, Console& console, const QString& password, const QDateTime& started,
           Ending& ending)
{
    console.progress.Finish();
    const std::optional<MetricsTarget> metrics = MetricsTargetOf(arguments);
    DoneStartupEnvironment();
    const bool committed = ending.Result.Outcome == RunOutcome::Done;
    if (committed) {
        console.panes.Release();
    } else if (console.panes.Holding()) {
        // The changes were undone: none of their lines is true.
        console.panes.Drop();
        console.memo1.AppendLine(ApplyRun::UndoneLine());
    }
    const bool summed = ending.Result.Outcome == RunOutcome::Done || ending.Result.Outcome == RunOutcome::Previewed;
    if (summed && !arguments.Quiet)
        console.output.Append(SummaryLine(ending.Result.Counts).toUtf8() + '\n');
    if (const int signal = ReceivedStopSignal(); signal != 0 && committed) {
        console.WriteError(ErrorPrefix
                           + QStringLiteral("%1 came too late to cancel the run, which had begun writing the user "
                                            "database and was finished first.")
                                 .arg(StopSignalName(signal)));
    }

    if (!ending.Result.JournalNotice.isEmpty() && !arguments.Quiet)
        console.WriteError(ErrorPrefix + ending.Result.JournalNotice);
    if (!ending.Failure.Text.isEmpty()) {
        ending.Failure.Text = ErrorLineText(ending.Failure, password);
        console.WriteError(ErrorPrefix + ending.Failure.Text);
    }
    // What the run left in the database stands; the output lost is said apart.
    const auto outputLost = [&](const QString& error) {
        const QString applied =
            committed ? QStringLiteral(" The run was applied: the user database was changed.") : QString();
        console.WriteError(ErrorPrefix + MaskSecret(error, password)
                           + QStringLiteral(" (the run itself ended: %1)").arg(ending.Outcome) + applied);
        ending.Status = StatusAfterLostOutput(committed, ending.Status);
    };
    if (!arguments.ReportFile.isEmpty()) {
        try {
            WriteRunReport(arguments.ReportFile, ReportOf(arguments, started, ending));
        } catch (...) {
            outputLost(DescribeCurrentException());
        }
    }
    if (metrics) {
        try {
            WriteRunMetrics(metrics->Directory, MetricsOf(*metrics, started, ending));
        } catch (...) {
            outputLost(DescribeCurrentException());
        }
    }
    return ending.Status;
}

}  // namespace

int RunSyncCommand(const SyncArguments& arguments)
{
    const QDateTime started = QDateTime::currentDateTimeUtc();
    if (const QString lacked = LackedForTheBind(arguments); !lacked.isEmpty()) {
        WriteErrorLine(ErrorPrefix + lacked);
        WriteErrorLine(TryHelpLine());
        return ExitUsage;
    }
    if (!arguments.ReportFile.isEmpty()) {
        // Found now, a report that cannot be written costs no run; found
        // after a committed run, it could only say so.
        try {
            CheckRunReportWritable(arguments.ReportFile);
        } catch (...) {
            WriteErrorLine(ErrorPrefix + DescribeCurrentException() + QStringLiteral(" Nothing was run."));
            return ExitUsage;
        }
    }
    CatchStopSignals();
    Console console(arguments.Quiet);
    QString password;
    // Out of memory where no exception can pass ends as a failed run does.
    const FailureDescription outOfMemoryFailure = OutOfMemoryFailure(DatabaseWrites::None);
    const OutOfMemoryEnding outOfMemory(
        [&arguments, &console, &password, &started, &outOfMemoryFailure] {
            Ending ending;
            ending.Failure = outOfMemoryFailure;
            return Finish(arguments, console, password, started, ending);
        },
        (ErrorPrefix + ErrorLineText(outOfMemoryFailure, QString())).toUtf8() + '\n');
    Ending ending = Execute(arguments, console, password);
    return Finish(arguments, console, password, started, ending);
}
