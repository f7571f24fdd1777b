#pragma once

#include "ApplyRun.h"
#include "RunOutputs.h"

#include <QList>
#include <QString>

#include <optional>

// An account an undo leaves as it is, and why.
struct LeftAccount {
    QString Login;
    QString Reason;
    bool operator==(const LeftAccount&) const = default;
};

struct UndoResult {
    RunResult Run;  // the undo's own outcome, counts and journal id
    qint64 UndoneRun = 0;
    QList<LeftAccount> Left;
};

// Takes a journaled run back: every account the run changed that still
// holds what the run left in it gets its values from before the run; an
// account the run created is blocked (never deleted). Accounts changed since,
// accounts the tools may not update and logins with more than one row are
// left as they are and named. One transaction, the block guard as for a run,
// and the undo is itself journaled (so undoing it by its id redoes the run).
// Errors leave Execute as VelmoraError; nothing is then changed.
class UndoRun {
public:
    UndoRun(LogPane& memo1, LogPane& memo2, MessageNotifier& messages, RunOptions options);

    // runId: none means the newest run, refused when that is itself an undo
    // (only an id redoes). With a question, the panes first show what the
    // undo would do and the operator decides. A preview says in RefusalText
    // what the undo itself would answer over the limit.
    UndoResult Execute(const QString& dataBase, std::optional<qint64> runId);

    static QString LeftLine(const LeftAccount& account);
    static QString UndoAnswer();
    static QString StoppedLine();
    static QString DoneLine();

private:
    struct Plan;
    Plan MakePlan(std::optional<qint64> runId);
    Plan PlanInTransaction(std::optional<qint64> runId);
    void Show(const Plan& plan, bool preview);
    UndoResult Commit(const Plan& plan);
    // Writes the plan's values back, inside the undo's transaction.
    void Restore(const Plan& plan);
    UndoResult ResultOf(RunOutcome outcome, const Plan& plan) const;

    LogPane& memo1_;
    LogPane& memo2_;
    MessageNotifier& messages_;
    RunOptions options_;
    class AccountSynchroniser* synchroniser_ = nullptr;
};
