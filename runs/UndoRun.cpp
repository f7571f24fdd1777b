/*
 * Takes back one journaled run. Execute opens the database and plans in a transaction: each change
 * the journal recorded for the target run is matched to the current snapshot, and the account is
 * either restored or left with a reason. A preview, a question or the block limit discards that
 * transaction; after a confirmation the plan is made again and must match. Commit then writes the
 * restores, journals the undo, marks the target undone and commits. synchroniser_ points at
 * Execute's local synchroniser, so the other methods work only during Execute.
 */
#include "UndoRun.h"

#include "AccountSetUpdate.h"
#include "AccountSynchroniser.h"
#include "BlockReason.h"
#include "JournalEntry.h"
#include "RunJournal.h"
#include "RunStage.h"
#include "SourceKind.h"
#include "UndoPlan.h"
#include "VelmoraError.h"

namespace {

// The AccountState value given to accounts the undone run had created.
const QString Blocked = QStringLiteral("BLOCKED");

const QString ChangedSince = QStringLiteral("changed since the run: %1");
const QString NotUpdatable = QStringLiteral("can_update is not \"yes\"");
const QString SeveralRows = QStringLiteral("more than one row");
const QString NoRow = QStringLiteral("no longer in the database");

// The written columns in which two value sets differ.
std::vector<AccountColumn> DifferingColumns(const AccountValues& a, const AccountValues& b)
{
    std::vector<AccountColumn> columns;
    for (int i = 0; i < WrittenColumnCount; ++i) {
        const auto column = static_cast<AccountColumn>(i);
        // Only the columns below WrittenColumnCount are compared, and with SameColumnValue rather
        // than plain equality.
        if (!SameColumnValue(a[column], b[column]))
            columns.push_back(column);
    }
    return columns;
}

QString ColumnNames(const std::vector<AccountColumn>& columns)
{
    QStringList names;
    for (AccountColumn column : columns)
        names << AccountColumnName(column);
    return names.join(QStringLiteral(", "));
}

QString KindWords(ChangeKind kind)
{
    // A Created change falls through to "updated", like Updated.
    switch (kind) {
    case ChangeKind::Reactivated:
        return QStringLiteral("reactivated");
    case ChangeKind::NewlyBlocked:
        return QStringLiteral("blocked");
    case ChangeKind::Created:
    case ChangeKind::Updated:
        break;
    }
    return QStringLiteral("updated");
}

}  // namespace

struct UndoRun::Plan {
    JournalRun Target;
    UndoPlan Changes;
    QList<LeftAccount> Left;
    // The columns restored: those the table has of the ones runs write.
    AccountRow Row{false};
};

UndoRun::UndoRun(LogPane& memo1, LogPane& memo2, MessageNotifier& messages, RunOptions options)
    : memo1_(memo1),
      memo2_(memo2),
      messages_(messages),
      options_(options)
{
}

QString UndoRun::LeftLine(const LeftAccount& account)
{
    return QStringLiteral("Left: %1 (%2)").arg(account.Login, account.Reason);
}

UndoRun::Plan UndoRun::MakePlan(std::optional<qint64> runId)
{
    UserDatabase& db = synchroniser_->Database();
    RunJournal journal(db);
    if (!journal.Present())
        throw VelmoraError(journal.MissingText() + QStringLiteral(" Nothing was changed."), DatabaseWrites::None, true);
    Plan plan;
    // An id looks up exactly that run; without one, the newest run not yet undone is taken.
    const std::optional<JournalRun> target = runId ? journal.Run(*runId) : journal.NewestNotUndone();
    if (!target) {
        throw VelmoraError(
            runId
                ? journal.AbsentRunText(*runId) + QStringLiteral(": nothing was changed.")
                : QStringLiteral("The journal of %1 holds no run to undo: nothing was changed.").arg(db.DisplayName()),
            DatabaseWrites::None, true);
    }
    // Without an id, undo takes back the newest run; when that is itself an
    // undo, taking it back would redo the run it undid (a retried script
    // would flip the database back and forth): only an id asks for that.
    if (!runId && target->UndoOf) {
        throw VelmoraError(QStringLiteral("The newest run, %1, is itself the undo of run %2: nothing was changed. "
                                          "To redo run %2, undo run %1 by its id: velmora-sync undo --run %1")
                               .arg(target->Id)
                               .arg(*target->UndoOf),
                           DatabaseWrites::None, true);
    }
    // Commit's MarkUndone sets this, so each run can be undone once.
    if (target->UndoneBy) {
        throw VelmoraError(QStringLiteral("Run %1 was already undone by run %2: nothing was changed.")
                               .arg(target->Id)
                               .arg(*target->UndoneBy),
                           DatabaseWrites::None, true);
    }
    plan.Target = *target;
    // Read inside the planning transaction that BeginChanges opened.
    plan.Row = synchroniser_->TableRow();

    const std::shared_ptr<const AccountSnapshot> shared = synchroniser_->SharedSnapshot();
    const AccountSnapshot& snapshot = *shared;
    const std::vector<SnapshotAccount>& accounts = snapshot.Accounts();
    // The plan shares the snapshot, so Change can still find its rows after MakePlan returns.
    plan.Changes = UndoPlan(shared);
    journal.ForEachChange(target->Id, [&](AccountChange& change) {
        const std::vector<qsizetype> rows = snapshot.RowsOf(change.Login);
        // A login with no row or with several rows cannot be restored unambiguously, so it is left
        // with the matching reason.
        if (rows.size() != 1) {
            plan.Left.append({change.Login, rows.empty() ? NoRow : SeveralRows});
            return;
        }
        const SnapshotAccount& account = accounts[static_cast<std::size_t>(rows.front())];
        if (!AccountSnapshot::IsUpdatable(account.CanUpdate)) {
            plan.Left.append({change.Login, NotUpdatable});
            return;
        }
        const AccountValues now = account.Values();
        // Whatever a later run, the messenger or a person wrote since is
        // theirs to keep: the account is left unless it holds, in every
        // column the tools write, exactly what the run left.
        const std::vector<AccountColumn> changedSince = DifferingColumns(now, change.After);
        // Example: if someone set a new Telephone after the run, changedSince holds that one
        // column and the account is left with "changed since the run: " followed by its name.
        if (!changedSince.empty()) {
            plan.Left.append({change.Login, ChangedSince.arg(ColumnNames(changedSince))});
            return;
        }
        AccountValues restored = now;
        // Only the columns the run itself changed go back. For example, a Department moved from A
        // to B is set to A again, and every other column keeps its current value.
        if (change.Before) {
            for (AccountColumn column : DifferingColumns(*change.Before, change.After))
                restored[column] = (*change.Before)[column];
        } else {
            // Created by the run: blocked, never deleted.
            restored[AccountColumn::AccountState] = Blocked;
        }
        // Nothing to write, for instance when the run's before and after values matched; no
        // restore is added.
        if (restored == now)
            return;
        // The block reason names the undone run and is used only if the restore blocks the
        // account.
        plan.Changes.AddRestore(rows.front(), restored, BlockReason::UndoOfRun(target->Id));
    });
    return plan;
}

UndoRun::Plan UndoRun::PlanInTransaction(std::optional<qint64> runId)
{
    MarkRunStage(RunStage::Planning);
    // A preview only reads; otherwise the transaction is opened for writing.
    synchroniser_->BeginChanges(options_.Preview ? AccountSynchroniser::Access::ReadOnly
                                                 : AccountSynchroniser::Access::Write);
    try {
        return MakePlan(runId);
    } catch (...) {
        synchroniser_->DiscardChanges();
        throw;
    }
}

void UndoRun::Show(const Plan& plan, bool preview)
{
    const QString frame =
        preview ? QStringLiteral("----- UNDO PREVIEW: %1 -----") : QStringLiteral("----- UNDO: %1 -----");
    const JournalRun& target = plan.Target;
    const QString heading = QStringLiteral("run %1 of %2 by %3 (%4)")
                                .arg(target.Id)
                                .arg(JournalTime(target.Ended), target.Program, target.Mode);
    memo1_.AppendLine(frame.arg(heading + (preview ? QStringLiteral("; nothing is written") : QString())));
    for (qsizetype i = 0; i < plan.Changes.ChangeCount(); ++i) {
        const AccountChange change = plan.Changes.Change(i);
        memo1_.AppendLine(QStringLiteral("Restore: %1 (%2)").arg(change.Login, KindWords(change.Kind)));
    }
    for (const LeftAccount& account : plan.Left)
        memo1_.AppendLine(LeftLine(account));
    memo1_.AppendLine(
        frame.arg(QStringLiteral("%1 to restore, %2 left").arg(plan.Changes.ChangeCount()).arg(plan.Left.size())));
}

UndoResult UndoRun::Execute(const QString& dataBase, std::optional<qint64> runId)
{
    AccountSynchroniser synchroniser(SynchroniserPolicy::Spreadsheet);
    synchroniser.SetServerTimeout(options_.DatabaseTimeoutMs);
    // Valid only while Execute runs; every other method reaches the database through it.
    synchroniser_ = &synchroniser;
    if (!synchroniser.OpenUserDatabase(dataBase)) {
        messages_.ShowMessage(ApplyRun::NotFoundDataBaseMessage());
        return {};
    }
    Plan plan = PlanInTransaction(runId);
    // The preview discards its transaction at once, yet its result still reports whether the block
    // limit would refuse the undo.
    if (options_.Preview) {
        synchroniser.DiscardChanges();
        Show(plan, true);
        // What the undo itself would answer without a person to ask.
        UndoResult result = ResultOf(RunOutcome::Previewed, plan);
        if (options_.Limit.Exceeded(plan.Changes)) {
            result.Run.RefusalText = BlockGuardTexts::Refusal(plan.Changes, options_.Limit);
            result.Run.RefusedBy = RefusalGuard::BlockGuard;
        }
        return result;
    }
    const bool overLimit = options_.Limit.Exceeded(plan.Changes);
    // The transaction is discarded before asking, so none stays open while a person decides.
    if (options_.Question || overLimit) {
        synchroniser.DiscardChanges();
        if (options_.Question)
            Show(plan, true);
        const QString question = QStringLiteral(
                                     "Undo run %1 (%2 accounts to restore, %3 left as they are)? \"%4\" "
                                     "changes nothing.")
                                     .arg(plan.Target.Id)
                                     .arg(plan.Changes.ChangeCount())
                                     .arg(plan.Left.size())
                                     .arg(BlockGuardTexts::StopAnswer());
        // Confirmed only when there is a question to ask, so going over the limit without one is
        // refused. Over the limit, both the undo question and the block guard's question must be
        // answered yes, and the second is asked only when the first was.
        const bool confirmed =
            options_.Question && options_.Question->Confirm(question, UndoAnswer(), BlockGuardTexts::StopAnswer())
            && (!overLimit
                || options_.Question->Confirm(BlockGuardTexts::Question(plan.Changes, options_.Limit),
                                              BlockGuardTexts::RunAnswer(), BlockGuardTexts::StopAnswer()));
        if (!confirmed) {
            memo1_.AppendLine(overLimit ? BlockGuardTexts::StoppedLine() : StoppedLine());
            UndoResult result = ResultOf(RunOutcome::Refused, plan);
            result.Run.RefusalText = overLimit ? BlockGuardTexts::Refusal(plan.Changes, options_.Limit)
                                               : QStringLiteral("The undo was not confirmed. Nothing was changed.");
            result.Run.RefusedBy = overLimit ? RefusalGuard::BlockGuard : RefusalGuard::Nothing;
            return result;
        }
        // Planned again by the target's id. This opens a fresh transaction, which Commit then
        // uses.
        Plan again = PlanInTransaction(plan.Target.Id);
        // Any difference in the restores or the left accounts means the database moved while the
        // question was open; nothing is written.
        if (!again.Changes.SameChanges(plan.Changes) || again.Left != plan.Left) {
            synchroniser.DiscardChanges();
            throw VelmoraError(QStringLiteral("The user database %1 changed while the question was open: nothing "
                                              "was changed; undo again.")
                                   .arg(synchroniser.DatabaseDisplayName()),
                               DatabaseWrites::None, true);
        }
        plan = std::move(again);
    }
    return Commit(plan);
}

UndoResult UndoRun::Commit(const Plan& plan)
{
    // A starter that declines before applying gets a cancelled result, with nothing written.
    if (options_.Progress && !options_.Progress->BeginApplying(plan.Changes.ChangeCount())) {
        synchroniser_->DiscardChanges();
        memo1_.AppendLine(ApplyRun::CancelledLine());
        return ResultOf(RunOutcome::Cancelled, plan);
    }
    UndoResult result = ResultOf(RunOutcome::Done, plan);
    try {
        MarkRunStage(RunStage::Applying);
        UserDatabase& db = synchroniser_->Database();
        // Taken before the writes, so the journal entry's start covers them.
        const QDateTime started = QDateTime::currentDateTimeUtc();
        Restore(plan);
        MarkRunStage(RunStage::Journaling);
        RunJournal journal(db);
        JournalRun entry = NewJournalRun(options_.Program, SourceKindName(SourceKind::Undo), started);
        // The undo's entry keeps the undone run's source, not one of its own.
        entry.Source = plan.Target.Source;
        entry.Counts = plan.Changes.Counts();
        entry.UndoOf = plan.Target.Id;
        const qint64 id =
            journal.Record(entry, plan.Changes.ChangeCount(), [&plan](qsizetype i) { return plan.Changes.Change(i); });
        // Links the target to this undo; MakePlan refuses a target that has UndoneBy set.
        journal.MarkUndone(plan.Target.Id, id);
        journal.Prune(options_.JournalDays, entry.Ended);
        MarkRunStage(RunStage::Committing);
        // Commit comes last, so a failure in the writes, the journal or the pruning discards all
        // of them together.
        synchroniser_->CommitChanges();
        result.Run.RunId = id;
    } catch (const VelmoraError& error) {
        synchroniser_->DiscardChanges();
        memo1_.AppendLine(ApplyRun::UndoneLine());
        throw VelmoraError(error.Message() + u'\n' + ApplyRun::NothingChangedSentence(), DatabaseWrites::Undone, true);
    } catch (...) {
        synchroniser_->DiscardChanges();
        memo1_.AppendLine(ApplyRun::UndoneLine());
        throw;
    }
    // Shown only once the commit has succeeded.
    Show(plan, false);
    // Example: undoing run 12, recorded as journal run 15, prints "----- Run 12 undone: journal
    // run 15 -----".
    memo1_.AppendLine(DoneLine().arg(plan.Target.Id).arg(*result.Run.RunId));
    return result;
}

void UndoRun::Restore(const Plan& plan)
{
    UserDatabase& db = synchroniser_->Database();
    const qsizetype total = plan.Changes.ChangeCount();
    const auto progress = [this, total](qsizetype done) {
        if (options_.Progress)
            options_.Progress->Applying(done, total);
    };
    // On a server, in sets as a run writes: row by row, a large undo would
    // hold users locked many times longer than the run it takes back.
    if (synchroniser_->WritesInSets()) {
        // Add and Finish each return a row count, and progress advances by it only when that count
        // is positive. So sent counts the rows reported, not the accounts added.
        AccountSetUpdate update(db, plan.Row);
        qsizetype sent = 0;
        for (qsizetype i = 0; i < total; ++i) {
            const AccountChange change = plan.Changes.Change(i);
            if (const qsizetype rows = update.Add(change.Login, change.After); rows > 0)
                progress(sent += rows);
        }
        if (const qsizetype rows = update.Finish(); rows > 0)
            progress(sent += rows);
        return;
    }
    UserDatabase::Statement restore(plan.Row.UpdateSql(1), QStringLiteral("restore an account"));
    for (qsizetype i = 0; i < total; ++i) {
        const AccountChange change = plan.Changes.Change(i);
        QStringList values;
        plan.Row.WrittenBinding(change.After, values);
        // The login is bound after the written column values.
        values << change.Login;
        db.Execute(restore, values, UserDatabase::Nulls::Kept);
        // Row by row, progress advances with each account.
        progress(i + 1);
    }
}

// RunId stays unset here; only Commit fills it, after a successful commit.
UndoResult UndoRun::ResultOf(RunOutcome outcome, const Plan& plan) const
{
    UndoResult result;
    result.Run.Outcome = outcome;
    result.Run.Counts = plan.Changes.Counts();
    for (const BlockedAccount& account : plan.Changes.NewlyBlocked())
        result.Run.NewlyBlockedLogins << account.Login;
    result.UndoneRun = plan.Target.Id;
    result.Left = plan.Left;
    return result;
}

QString UndoRun::UndoAnswer()
{
    return QStringLiteral("Undo the run");
}

QString UndoRun::StoppedLine()
{
    return QStringLiteral("----- Undo stopped: nothing was changed -----");
}

QString UndoRun::DoneLine()
{
    return QStringLiteral("----- Run %1 undone: journal run %2 -----");
}
