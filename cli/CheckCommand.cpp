/*
 * Checks whether a sync run could go ahead, without writing anything. It runs five steps in the
 * order a real run takes them: settings, source, people, database and run. Check reads the
 * settings and probes the user database, then CheckRun does a preview run. That run's callbacks
 * record the source and the people steps as they are reached, so a failure is charged to the step
 * the run had got to. CheckLines keeps one line per step plus up to five sample records.
 * RunCheckCommand tears down the start-up environment, prints the lines as text or JSON and
 * returns Check's exit status.
 */
#include "CheckCommand.h"

#include "ConsoleOutput.h"
#include "DirectoryImportRun.h"
#include "ErrorText.h"
#include "PasswordSource.h"
#include "ProgramVersion.h"
#include "SourceRecords.h"
#include "SpreadsheetImportRun.h"
#include "StartupEnvironment.h"
#include "SyncCommand.h"
#include "UserDatabaseCheck.h"
#include "VelmoraError.h"
#include "WorkbookFormat.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cstdio>

namespace {

// The enum values index StepNames and StepAdvice, so a new step needs a name and an advice string
// at the same position, before StepCount.
enum Step { Settings, Source, People, Database, Run, StepCount };
constexpr std::array<const char*, StepCount> StepNames{"settings", "source", "people", "database", "run"};
// What to do when the step fails.
constexpr std::array<const char*, StepCount> StepAdvice{
    "correct the value the line names in velmora.ini (see velmora-sync(1), FILES)",
    "check the server, the bind name and its password, the TLS settings (the directory) or the file (the "
    "workbook); the ldapsearch line on standard error shows the search a run sends",
    "check the group, the base DN and what the bind identity may read (the directory) or the sheet's "
    "columns (the workbook)",
    "create the missing tables or columns from /usr/share/velmora/schema, or give the user the rights "
    "the line names",
    "check the limit or the source the line names",
};
// At most this many records are shown; a source with 3 records shows 3.
constexpr qsizetype SampleCount = 5;

struct StepLine {
    // Every step starts as NotChecked, so a step that an earlier failure kept from running prints
    // as not checked.
    enum class State { NotChecked, Ok, Failed } Outcome = State::NotChecked;
    QString Text;
};

struct Sample {
    QString Login;
    QString FullName;
    QString Department;
    QString State;
};

// Every line of the check, printed in the order a run takes the steps.
class CheckLines {
public:
    void Ok(Step step, const QString& text) { Set(step, StepLine::State::Ok, text); }
    void Fail(Step step, const QString& text) { Set(step, StepLine::State::Failed, text); }
    bool Failed() const
    {
        return std::any_of(lines_.begin(), lines_.end(),
                           [](const StepLine& line) { return line.Outcome == StepLine::State::Failed; });
    }
    void SetSamples(std::vector<Sample> samples) { samples_ = std::move(samples); }
    QByteArray Text() const;
    QByteArray Json(int status) const;

private:
    // A later Ok or Fail may replace an Ok line, but nothing replaces a Failed one.
    void Set(Step step, StepLine::State state, const QString& text)
    {
        // The first failure of a step stands: later ones follow from it.
        if (lines_[step].Outcome != StepLine::State::Failed)
            lines_[step] = {state, text};
    }
    std::array<StepLine, StepCount> lines_;
    std::vector<Sample> samples_;
};

QByteArray CheckLines::Text() const
{
    QString text;
    for (int step = 0; step < StepCount; ++step) {
        const StepLine& line = lines_[step];
        const QString name = QLatin1String(StepNames[step]);
        switch (line.Outcome) {
        case StepLine::State::Ok:
            text += QStringLiteral("ok      %1: %2\n").arg(name, line.Text);
            break;
        case StepLine::State::Failed:
            text += QStringLiteral("FAILED  %1: %2\n        what to do: %3\n")
                        .arg(name, line.Text, QLatin1String(StepAdvice[step]));
            break;
        case StepLine::State::NotChecked:
            text += QStringLiteral("--      %1: not checked (an earlier step failed)\n").arg(name);
            break;
        }
        // The samples go right under the people line whatever that step's outcome, and there are
        // none unless RecordsRead ran.
        if (step == People) {
            for (const Sample& sample : samples_)
                text += QStringLiteral("          %1|%2|%3|%4\n")
                            .arg(sample.Login, sample.FullName, sample.Department, sample.State);
        }
    }
    return text.toUtf8();
}

QByteArray CheckLines::Json(int status) const
{
    QJsonArray steps;
    for (int step = 0; step < StepCount; ++step) {
        const StepLine& line = lines_[step];
        const char* outcome = line.Outcome == StepLine::State::Ok       ? "ok"
                              : line.Outcome == StepLine::State::Failed ? "failed"
                                                                        : "not checked";
        QJsonObject entry{{QStringLiteral("step"), QLatin1String(StepNames[step])},
                          {QStringLiteral("outcome"), QLatin1String(outcome)},
                          {QStringLiteral("text"), line.Text}};
        // Only failed steps carry the advice, in both the text and the JSON forms.
        if (line.Outcome == StepLine::State::Failed)
            entry.insert(QStringLiteral("whatToDo"), QLatin1String(StepAdvice[step]));
        steps.append(entry);
    }
    QJsonArray samples;
    for (const Sample& sample : samples_) {
        samples.append(QJsonObject{{QStringLiteral("login"), sample.Login},
                                   {QStringLiteral("fullName"), sample.FullName},
                                   {QStringLiteral("department"), sample.Department},
                                   {QStringLiteral("state"), sample.State}});
    }
    // The JSON carries the exit status, so a reader of the output alone knows the outcome.
    const QJsonObject root{
        {QStringLiteral("steps"), steps}, {QStringLiteral("samples"), samples}, {QStringLiteral("exitStatus"), status}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Discards every line, so the dry run writes nothing to the console through its panes.
class SilentPane : public LogPane {
public:
    void AppendLine(const QString&) override {}
};

QString SettingsText(const SyncArguments& arguments)
{
    const StartupEnvironment& environment = CurrentStartupEnvironment();
    // The results of both calls are thrown away. If either one throws, Check's catch records the
    // failure against the settings step instead of a later one.
    CommandRunOptions(arguments);
    if (arguments.Source == SourceKind::Directory)
        DirectorySettingsOf(arguments);
    return QFileInfo(environment.SettingsFileName).isFile()
               ? QStringLiteral("%1 read").arg(environment.SettingsFileName)
               : QStringLiteral("%1 is not there: the defaults count").arg(environment.SettingsFileName);
}

QString SourceText(const DirectorySearchRequest& search)
{
    // An ldaps: URI counts as TLS in any letter case. Kerberos is named first whatever the TLS
    // setting, so ldaps: without StartTls and without Kerberos reads as "TLS".
    const bool tls = search.StartTls || search.ServerUri.startsWith(QStringLiteral("ldaps:"), Qt::CaseInsensitive);
    const QString layer = search.Kerberos ? QStringLiteral("SASL GSSAPI (Kerberos)")
                          : tls           ? (search.StartTls ? QStringLiteral("StartTLS") : QStringLiteral("TLS"))
                                          : QStringLiteral("no TLS: the password went in clear text");
    const QString identity = search.Kerberos ? QStringLiteral("the Kerberos ticket") : search.Login;
    return QStringLiteral("%1 reached, bound as %2, %3, directory kind %4")
        .arg(search.ServerUri, identity, layer, search.Kind);
}

QString WorkbookText(const QString& input)
{
    const WorkbookFormat format = DetectWorkbookFormat(input);
    // Any format that is neither xlsx nor ods is named as Excel 97-2003.
    const QString name = format == WorkbookFormat::Xlsx  ? QStringLiteral("Office Open XML (.xlsx)")
                         : format == WorkbookFormat::Ods ? QStringLiteral("OpenDocument (.ods)")
                                                         : QStringLiteral("Excel 97-2003 (.xls)");
    return QStringLiteral("%1, %2, its first sheet").arg(input, name);
}

std::vector<Sample> SamplesOf(const SourceRecords& records, const std::function<QString(qsizetype)>& writtenState)
{
    std::vector<Sample> samples;
    for (qsizetype i = 0; i < std::min(records.Count(), SampleCount); ++i) {
        const auto text = [&records, i](SourceRecords::Field field) { return records.Text(i, field).toString(); };
        samples.push_back({text(SourceRecords::Login), text(SourceRecords::FullName), text(SourceRecords::Department),
                           writtenState(i)});
    }
    return samples;
}

QString DatabaseText(const UserDatabaseCheck& check)
{
    // The note about an older layout is added only when a layout was found and it is below the one
    // this program writes.
    QString journal = check.JournalLayout ? QStringLiteral("journal layout %1").arg(*check.JournalLayout)
                                          : QStringLiteral("no journal (%1)").arg(check.JournalHint);
    if (check.JournalLayout && *check.JournalLayout < check.KnownJournalLayout)
        journal += QStringLiteral(" (this program writes layout %1)").arg(check.KnownJournalLayout);
    return QStringLiteral("%1 %2, %3, writable by %4").arg(check.Engine, check.DisplayName, journal, check.User);
}

QString CountsText(const RunCounts& counts)
{
    return QStringLiteral(
               "a run would create %1, update %2, reactivate %3, newly block %4, leave %5 unchanged, "
               "skip %6, create %7 departments")
        .arg(counts.Created)
        .arg(counts.Updated)
        .arg(counts.Reactivated)
        .arg(counts.NewlyBlocked)
        .arg(counts.Unchanged)
        .arg(counts.Skipped)
        .arg(counts.DepartmentsCreated);
}

// The dry run, its failures told to the step it had reached.
RunResult CheckRun(const SyncArguments& arguments, bool databaseOpens, CheckLines& lines, QString& password)
{
    // reached starts at Source. The search log moves it to People and RecordsRead moves it to
    // Database, so the catch and the NotStarted branches charge the failure to the last step the
    // run got to.
    Step reached = Source;
    SilentPane memo1;
    SilentPane memo2;
    KeptMessages messages;
    RunOptions options = CommandRunOptions(arguments);
    options.Preview = true;
    // Called once the records are read. It marks the people step ok, stores the samples and
    // advances reached.
    options.RecordsRead = [&](const SourceRecords& records, const std::function<QString(qsizetype)>& writtenState) {
        lines.Ok(People, QStringLiteral("%1 people found, %2 records passed over; the first as a run writes "
                                        "them (login|full name|department|state):")
                             .arg(records.Count())
                             .arg(records.Skipped()));
        lines.SetSamples(SamplesOf(records, writtenState));
        reached = Database;
    };
    try {
        if (arguments.Source == SourceKind::Workbook) {
            // The workbook source is reported ok at once, before any file is read; a read error
            // later fails the people step.
            lines.Ok(Source, WorkbookText(arguments.Input));
            // The workbook run opens the database before it reads a row.
            if (!databaseOpens)
                return {};
            reached = People;
            SpreadsheetImportRun run(memo1, memo2, messages, options);
            const RunResult result = run.Execute(arguments.Input, arguments.Database);
            if (result.Outcome == RunOutcome::NotStarted)
                lines.Fail(reached, messages.texts.join(u' '));
            return result;
        }
        const DirectorySettings settings = DirectorySettingsOf(arguments);
        // A password is read only for simple binds. It goes into the caller's string, so it is
        // still there for ErrorLineText if a failure follows.
        if (settings.Auth == DirectoryAuth::Simple)
            password = ReadDirectoryPassword(arguments);
        DirectoryImportRun run(memo1, memo2, messages, options);
        run.SetNetworkTimeout(arguments.TimeoutMs);
        run.SetDirectorySettings(settings);
        run.SetSearchLog([&](const DirectorySearchRequest& search) {
            lines.Ok(Source, SourceText(search));
            reached = People;
        });
        const DirectoryRunFields fields{VersionCaption(), arguments.Server, arguments.Login,
                                        password,         arguments.BaseDN, arguments.Database};
        const RunResult result = run.Execute(fields);
        if (result.Outcome == RunOutcome::NotStarted)
            lines.Fail(reached, messages.texts.join(u' '));
        return result;
    } catch (...) {
        lines.Fail(reached, ErrorLineText(DescribeCurrentFailure(), password));
        return {};
    }
}

int Check(const SyncArguments& arguments, CheckLines& lines)
{
    try {
        InitStartupEnvironment();
        lines.Ok(Settings, SettingsText(arguments));
    } catch (...) {
        // A settings failure ends the check here, so every other step prints as not checked.
        lines.Fail(Settings, DescribeCurrentException());
        return ExitFailed;
    }
    QString password;
    std::optional<UserDatabaseCheck> database;
    try {
        database = CheckUserDatabase(arguments.Database);
        // Missing rights fail the database step, but the check still goes on to the dry run, which
        // may add failures for the steps before it.
        if (!database->Lacking.isEmpty())
            lines.Fail(Database, QStringLiteral("%1 %2: %3 may not %4")
                                     .arg(database->Engine, database->DisplayName, database->User,
                                          database->Lacking.join(QStringLiteral(", "))));
    } catch (...) {
        lines.Fail(Database, DescribeCurrentException());
    }
    // The run is told the database opens only if the probe returned a result and reported it
    // opened.
    const RunResult result = CheckRun(arguments, database && database->Opened, lines, password);
    // Database is marked ok only past this point. Because a Failed line stands, an earlier
    // database failure always returns here first.
    if (result.Outcome != RunOutcome::Previewed || lines.Failed())
        return ExitFailed;
    // The dry run checked every table and column a run uses.
    lines.Ok(Database, DatabaseText(*database) + QStringLiteral(", every table and column a run uses present"));
    // A guard's refusal fails the run step but gives its own exit status, apart from ExitFailed.
    // Only the source guard comes with the --new-source hint.
    if (!result.RefusalText.isEmpty()) {
        const QString hint = result.RefusedBy == RefusalGuard::SourceGuard
                                 ? QStringLiteral(" Give --new-source to run from this source anyway.")
                                 : QString();
        lines.Fail(Run, CountsText(result.Counts) + QStringLiteral(", but: ") + result.RefusalText + hint);
        return ExitRefused;
    }
    lines.Ok(Run,
             CountsText(result.Counts) + QStringLiteral("; neither the block guard nor the source guard stops it"));
    return ExitDone;
}

}  // namespace

int RunCheckCommand(const SyncArguments& arguments)
{
    CheckLines lines;
    const int status = Check(arguments, lines);
    // The environment is torn down whichever way Check returned, including after its start-up
    // threw.
    DoneStartupEnvironment();
    const QByteArray out = arguments.Json ? lines.Json(status) : lines.Text();
    // The bytes are written as they are, UTF-8 text or indented JSON, with no extra newline.
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    return status;
}
