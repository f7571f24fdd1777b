#pragma once

#include "BlockGuard.h"
#include "PaneLines.h"
#include "RunOutputs.h"
#include "RunPlan.h"

#include <QString>
#include <QStringList>

#include <functional>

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
};

enum class RunOutcome {
    NotStarted,  // the database or the source was not found (a message said so)
    Done,
    Previewed,
    Refused,    // over the block limit, declined or not asked
    Cancelled,  // stopped by its starter while reading
};

struct RunResult {
    RunOutcome Outcome = RunOutcome::NotStarted;
    RunCounts Counts;
    QStringList NewlyBlockedLogins;
    // Refused, or Previewed when the guard would refuse the real run: why,
    // in the words of BlockGuardTexts::Refusal.
    QString RefusalText;
};

// The database half of both runs. Given every record of the source, it
// plans the run in a dry pass against the database as it stands, stops at
// the block guard, and then applies the plan in one transaction with the
// same statements, pane lines and order as the dry pass. A failure while
// applying undoes the whole run.
class ApplyRun {
public:
    // Tells the operator which source record failed and why.
    using FailureText = std::function<QString(const SourceRecords& records, qsizetype index, const QString& reason)>;

    ApplyRun(AccountSynchroniser& synchroniser, LogPane& memo1, LogPane& memo2, const RunOptions& options);

    // A preview says so in both panes before anything else of it.
    void Begin();
    // False after the "not found" message when the DataBase text names no
    // file; raises VelmoraError when the database cannot be opened.
    bool OpenDatabase(const QString& dataBase, MessageNotifier& messages);
    RunResult Apply(const SourceRecords& records, const FailureText& failureText);
    // True when the run's starter asked it to stop (checked while reading).
    bool CancelRequested() const;
    // Ends a run its starter stopped: says so, nothing changed.
    RunResult Cancel();

    static QString UndoneLine();
    static QString CancelledLine();
    static QString NothingChangedSentence();

private:
    RunPlan PlanInTransaction(const SourceRecords& records);
    void Pass(const SourceRecords& records, bool dryRun, SyncEvents& events, const FailureText& failureText);
    RunResult Preview(const SourceRecords& records, const FailureText& failureText);
    RunResult Refuse(const RunPlan& plan);
    RunResult Commit(const RunPlan& plan, const SourceRecords& records, const FailureText& failureText);
    static RunResult ResultOf(RunOutcome outcome, const RunPlan& plan);

    AccountSynchroniser& synchroniser_;
    LogPane& memo1_;
    LogPane& memo2_;
    RunOptions options_;
    PaneLines lines_;
};
