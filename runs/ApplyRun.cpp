#include "ApplyRun.h"

#include "AccountSynchroniser.h"
#include "SourceRecords.h"
#include "VelmoraError.h"

namespace {

const QString NotFoundDataBaseMessage = QStringLiteral("Not found DataBase. Please select DataBase.");
// Short enough to show whole in the narrowest pane (the directory window's
// New pane), counts of five digits included.
const QString PreviewStartLine = QStringLiteral("----- PREVIEW: what a run would do -----");
const QString PreviewBlockedLine = QStringLiteral("----- PREVIEW: would become BLOCKED -----");
const QString PreviewAccountCountsLine = QStringLiteral("----- PREVIEW: %1 new, %2 updated, %3 to block -----");
const QString PreviewOtherCountsLine = QStringLiteral("----- PREVIEW: %1 skipped, %2 new departments -----");
const QString PreviewEndLine = QStringLiteral("----- PREVIEW: nothing was changed -----");

}  // namespace

ApplyRun::ApplyRun(AccountSynchroniser& synchroniser, LogPane& memo1, LogPane& memo2, const RunOptions& options)
    : synchroniser_(synchroniser),
      memo1_(memo1),
      memo2_(memo2),
      options_(options),
      lines_(synchroniser.Policy(), memo1, memo2)
{
    synchroniser_.SetServerTimeout(options.DatabaseTimeoutMs);
}

QString ApplyRun::UndoneLine()
{
    return QStringLiteral("----- Run undone: nothing was changed -----");
}

QString ApplyRun::CancelledLine()
{
    return QStringLiteral("----- Run cancelled: nothing was changed -----");
}

QString ApplyRun::NothingChangedSentence()
{
    return QStringLiteral("The run was undone: nothing was changed in the user database.");
}

void ApplyRun::Begin()
{
    if (!options_.Preview)
        return;
    memo1_.AppendLine(PreviewStartLine);
    memo2_.AppendLine(PreviewStartLine);
}

bool ApplyRun::OpenDatabase(const QString& dataBase, MessageNotifier& messages)
{
    synchroniser_.SetEvents(&lines_);
    if (synchroniser_.OpenUserDatabase(dataBase))
        return true;
    messages.ShowMessage(NotFoundDataBaseMessage);
    return false;
}

bool ApplyRun::CancelRequested() const
{
    return options_.Progress && options_.Progress->CancelRequested();
}

RunResult ApplyRun::Cancel()
{
    memo1_.AppendLine(CancelledLine());
    RunResult result;
    result.Outcome = RunOutcome::Cancelled;
    return result;
}

RunResult ApplyRun::Apply(const SourceRecords& records, const FailureText& failureText)
{
    if (options_.Preview)
        return Preview(records, failureText);
    if (CancelRequested())
        return Cancel();

    RunPlan plan = PlanInTransaction(records);
    if (options_.Limit.Exceeded(plan)) {
        // Nobody else may write while the transaction is open: never keep
        // it open while a person thinks.
        synchroniser_.DiscardChanges();
        const bool confirmed =
            options_.Question
            && options_.Question->Confirm(BlockGuardTexts::Question(plan, options_.Limit), BlockGuardTexts::RunAnswer(),
                                          BlockGuardTexts::StopAnswer());
        if (!confirmed)
            return Refuse(plan);
        const QList<BlockedAccount> agreed = plan.NewlyBlocked();
        plan = PlanInTransaction(records);
        if (plan.NewlyBlocked() != agreed) {
            synchroniser_.DiscardChanges();
            throw VelmoraError(QStringLiteral("The user database %1 changed while the question was open: the run "
                                              "would now block %2 accounts instead of %3. Nothing was changed; "
                                              "run again.")
                                   .arg(synchroniser_.DatabaseDisplayName())
                                   .arg(plan.Counts().NewlyBlocked)
                                   .arg(agreed.size()),
                               DatabaseWrites::None, true);
        }
    }
    return Commit(plan, records, failureText);
}

RunPlan ApplyRun::PlanInTransaction(const SourceRecords& records)
{
    synchroniser_.BeginChanges(AccountSynchroniser::Access::Write);
    RunPlan plan;
    try {
        Pass(records, true, plan, {});
    } catch (...) {
        synchroniser_.DiscardChanges();
        throw;
    }
    plan.Finish(synchroniser_.Snapshot(), records.Skipped(), records.Count());
    return plan;
}

void ApplyRun::Pass(const SourceRecords& records, bool dryRun, SyncEvents& events, const FailureText& failureText)
{
    synchroniser_.SetEvents(&events);
    synchroniser_.StartPass(dryRun);
    synchroniser_.BlockUpdatableAccounts();
    RecUser user;
    const qsizetype total = records.Count();
    for (qsizetype i = 0; i < total; ++i) {
        records.Fill(i, user);
        if (!dryRun)
            user.Password = synchroniser_.MakeInitialPassword();
        try {
            synchroniser_.EnsureDepartment(user.Department);
            synchroniser_.UpsertAccount(user);
        } catch (const VelmoraError& error) {
            if (!failureText)
                throw;
            throw VelmoraError(failureText(records, i, error.Message()), error.Writes(), error.SaysWrites());
        }
        if (!dryRun && options_.Progress)
            options_.Progress->Applying(i + 1, total);
    }
}

RunResult ApplyRun::Commit(const RunPlan& plan, const SourceRecords& records, const FailureText& failureText)
{
    if (options_.Progress && !options_.Progress->BeginApplying(records.Count())) {
        synchroniser_.DiscardChanges();
        return Cancel();
    }
    try {
        Pass(records, false, lines_, failureText);
        synchroniser_.CommitChanges();
    } catch (const VelmoraError& error) {
        synchroniser_.DiscardChanges();
        memo1_.AppendLine(UndoneLine());
        throw VelmoraError(error.Message() + u'\n' + NothingChangedSentence(), DatabaseWrites::Undone, true);
    } catch (...) {
        synchroniser_.DiscardChanges();
        memo1_.AppendLine(UndoneLine());
        throw;
    }
    return ResultOf(RunOutcome::Done, plan);
}

RunResult ApplyRun::Preview(const SourceRecords& records, const FailureText& failureText)
{
    synchroniser_.BeginChanges(AccountSynchroniser::Access::ReadOnly);
    RunPlan plan;
    SyncEventsTee events({&plan, &lines_});
    try {
        Pass(records, true, events, failureText);
    } catch (...) {
        synchroniser_.DiscardChanges();
        throw;
    }
    plan.Finish(synchroniser_.Snapshot(), records.Skipped(), records.Count());
    synchroniser_.DiscardChanges();

    memo1_.AppendLine(PreviewBlockedLine);
    for (const BlockedAccount& account : plan.NewlyBlocked())
        memo1_.AppendLine(account.Login + u'|' + account.FullName);
    const RunCounts& counts = plan.Counts();
    memo1_.AppendLine(PreviewAccountCountsLine.arg(counts.Created).arg(counts.Updated).arg(counts.NewlyBlocked));
    memo1_.AppendLine(PreviewOtherCountsLine.arg(counts.Skipped).arg(counts.DepartmentsCreated));
    memo1_.AppendLine(PreviewEndLine);
    memo2_.AppendLine(PreviewEndLine);
    RunResult result = ResultOf(RunOutcome::Previewed, plan);
    if (options_.Limit.Exceeded(plan))
        result.RefusalText = BlockGuardTexts::Refusal(plan, options_.Limit);
    return result;
}

RunResult ApplyRun::Refuse(const RunPlan& plan)
{
    memo1_.AppendLine(BlockGuardTexts::StoppedLine());
    RunResult result = ResultOf(RunOutcome::Refused, plan);
    result.RefusalText = BlockGuardTexts::Refusal(plan, options_.Limit);
    return result;
}

RunResult ApplyRun::ResultOf(RunOutcome outcome, const RunPlan& plan)
{
    RunResult result;
    result.Outcome = outcome;
    result.Counts = plan.Counts();
    for (const BlockedAccount& account : plan.NewlyBlocked())
        result.NewlyBlockedLogins << account.Login;
    return result;
}
