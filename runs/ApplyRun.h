#pragma once

#include "BlockGuard.h"
#include "PaneLines.h"
#include "RunJournal.h"
#include "RunOutputs.h"
#include "RunPlan.h"

#include <QString>
#include <QStringList>

#include <QDateTime>

#include <functional>
#include <optional>

class AccountSynchroniser;
class SourceRecords;

// How a run is to go.
struct RunOptions {
    // Read and plan only: the panes show what the run would do.
    bool Preview = false;
    BlockLimit Limit = BlockLimit::Default();
    // Who confirms a run over the limit; none: such a run is refused.
    OperatorQuestion* Question = nullptr;
    RunProgress* Progress = nullptr;
    // Longest wait for the database server's answer to one call (0: 60 s).
    int DatabaseTimeoutMs = 0;
    // A source of another kind or directory than the last run's is taken
    // without asking (else the question decides; without one, refused).
    bool NewSourceAccepted = false;
    // The journal forgets runs older than this many days (0: never).
    int JournalDays = 400;
    // The program the journal names (empty: the application's name).
    QString Program;
    // Told every record of the source once it is read, before the plan (a
    // check shows some of them), with the account_state a run writes for one.
    std::function<void(const SourceRecords& records, const std::function<QString(qsizetype record)>& writtenState)>
        RecordsRead;
};

enum class RunOutcome {
    NotStarted,  // the database or the source was not found (a message said so)
    Done,
    Previewed,
    Refused,    // over the block limit or from a new source, declined or not asked
    Cancelled,  // stopped by its starter while reading
};

enum class RefusalGuard { Nothing, BlockGuard, SourceGuard };

struct RunResult {
    RunOutcome Outcome = RunOutcome::NotStarted;
    RunCounts Counts;
    QStringList NewlyBlockedLogins;
    // Refused, or Previewed when the guard would refuse the real run: why,
    // in the words of BlockGuardTexts::Refusal.
    QString RefusalText;
    RefusalGuard RefusedBy = RefusalGuard::Nothing;
    // Done: the run's id in the journal (none: the database has no journal).
    std::optional<qint64> RunId;
    // A journal of an older layout: what it cannot keep, and how to add it.
    QString JournalNotice;
};

// The database half of both runs. Given every record of the source, it
// plans the run once against the database as it stands, stops at the
// guards, and then carries out exactly that plan in one transaction,
// together with its journal entry. A failure while applying undoes the
// whole run.
class ApplyRun {
public:
    // Tells the operator which source record failed and why.
    using FailureText = std::function<QString(const SourceRecords& records, qsizetype index, const QString& reason)>;

    ApplyRun(AccountSynchroniser& synchroniser, LogPane& memo1, LogPane& memo2, const RunOptions& options);

    // A preview says so in both panes before anything else of it.
    void Begin();
    // Where the records come from, for the journal and the source guard.
    void SetSource(const JournalSource& source);
    // False after the "not found" message when the DataBase text names no
    // file; raises VelmoraError when the database cannot be opened.
    bool OpenDatabase(const QString& dataBase, MessageNotifier& messages);
    RunResult Apply(const SourceRecords& records, const FailureText& failureText);
    // True when the run's starter asked it to stop (checked while reading).
    bool CancelRequested() const;
    // Ends a run its starter stopped: says so, nothing changed.
    RunResult Cancel();

    // What a run says when the DataBase text names no database.
    static QString NotFoundDataBaseMessage();
    static QString UndoneLine();
    static QString CancelledLine();
    static QString NothingChangedSentence();

private:
    RunResult ApplyRecords(const SourceRecords& records, const FailureText& failureText);
    RunPlan PlanInTransaction(const SourceRecords& records);
    // The journal's last source when it is another than this run's.
    void ReadLastSource();
    RunPlan MakePlan(const SourceRecords& records);
    // Asks (or refuses) when the guards stop the plan; false: refused.
    bool PassGuards(const RunPlan& plan, QString& refusal);
    void CarryOut(const RunPlan& plan, const SourceRecords& records, bool dryRun, const FailureText& failureText);
    void SendInSets(const RunPlan& plan, const SourceRecords& records);
    RunResult Preview(const SourceRecords& records, const FailureText& failureText);
    RunResult Refuse(const RunPlan& plan, const QString& refusal);
    RunResult Commit(const RunPlan& plan, const SourceRecords& records, const FailureText& failureText);
    std::optional<qint64> Journal(const RunPlan& plan);
    static RunResult ResultOf(RunOutcome outcome, const RunPlan& plan);

    AccountSynchroniser& synchroniser_;
    LogPane& memo1_;
    LogPane& memo2_;
    RunOptions options_;
    PaneLines lines_;
    JournalSource source_;
    QDateTime started_;
    bool journalPresent_ = false;
    QString journalNotice_;
    QString stoppedLine_;
    RefusalGuard refusedBy_ = RefusalGuard::Nothing;
    // The last run's source, when it differs from this one's.
    std::optional<JournalRun> otherSource_;
};
