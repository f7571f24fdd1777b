/*
 * Drives one synchronisation run of source records against the user database through an
 * AccountSynchroniser. Apply first checks the records. A preview plans and replays the writes as a
 * dry pass inside a read-only transaction, writes counts to the panes and discards. A real run
 * plans inside a write transaction, asks the source and block-limit guards when needed, plans
 * again to confirm nothing moved, then carries out the writes and journals them before committing.
 * The RunPlan made by MakePlan is the list of writes that CarryOut replays and Journal records.
 */
#include "ApplyRun.h"

#include "AccountSynchroniser.h"
#include "FieldCheck.h"
#include "JournalEntry.h"
#include "RunStage.h"
#include "SourceGuard.h"
#include "SourceRecords.h"
#include "VelmoraError.h"

namespace {

// Short enough to show whole in the narrowest pane (the directory window's
// New pane), counts of five digits included.
const QString PreviewStartLine = QStringLiteral("----- PREVIEW: what a run would do -----");
const QString PreviewBlockedLine = QStringLiteral("----- PREVIEW: would become BLOCKED -----");
const QString PreviewAccountCountsLine = QStringLiteral("----- PREVIEW: %1 new, %2 updated, %3 to block -----");
const QString PreviewOtherCountsLine = QStringLiteral("----- PREVIEW: %1 skipped, %2 new departments -----");
const QString PreviewChangeCountsLine = QStringLiteral("----- PREVIEW: %1 reactivated, %2 unchanged -----");
const QString PreviewEndLine = QStringLiteral("----- PREVIEW: nothing was changed -----");

}  // namespace

ApplyRun::ApplyRun(AccountSynchroniser& synchroniser, LogPane& memo1, LogPane& memo2, const RunOptions& options)
    : synchroniser_(synchroniser),
      memo1_(memo1),
      memo2_(memo2),
      options_(options),
      lines_(synchroniser.Policy(), memo1, memo2)
{
    // The source guard compares sources by this kind name. An empty Kind, whether from here or
    // from SetSource, turns the source check off in ReadLastSource.
    source_.Kind = SourceKindName(synchroniser.Policy().Kind);
    // Set once here, before any database call the run makes.
    synchroniser_.SetServerTimeout(options.DatabaseTimeoutMs);
}

QString ApplyRun::NotFoundDataBaseMessage()
{
    return QStringLiteral("Not found DataBase. Please select DataBase.");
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
    // Attached before opening so the panes receive the synchroniser's events; SendInSets detaches
    // them and CarryOut attaches them again.
    synchroniser_.SetEvents(&lines_);
    if (synchroniser_.OpenUserDatabase(dataBase))
        return true;
    // A failed open is reported in a modal message and returns false; nothing is thrown.
    messages.ShowMessage(NotFoundDataBaseMessage());
    return false;
}

bool ApplyRun::CancelRequested() const
{
    // Without a progress object the run is never cancelled.
    return options_.Progress && options_.Progress->CancelRequested();
}

RunResult ApplyRun::Cancel()
{
    // Only the first pane gets the cancelled line; the result carries no counts.
    memo1_.AppendLine(CancelledLine());
    RunResult result;
    result.Outcome = RunOutcome::Cancelled;
    return result;
}

void ApplyRun::SetSource(const JournalSource& source)
{
    source_ = source;
}

RunResult ApplyRun::Apply(const SourceRecords& records, const FailureText& failureText)
{
    RunResult result = ApplyRecords(records, failureText);
    // Comes from the last ReadLastSource, so a run cancelled before planning returns whatever the
    // member already held.
    result.JournalNotice = journalNotice_;
    return result;
}

RunResult ApplyRun::ApplyRecords(const SourceRecords& records, const FailureText& failureText)
{
    // Kept as the journal entry's start time.
    started_ = QDateTime::currentDateTimeUtc();
    // Refused on both engines alike, before the database is asked anything.
    if (const std::optional<NulCharacterField> nul = FindNulCharacter(records)) {
        // failureText names the offending record; the message itself says nothing was changed,
        // hence saysWrites is true.
        throw VelmoraError(failureText(records, nul->Record,
                                       QStringLiteral("its %1 holds a NUL character, which the user database "
                                                      "cannot keep. Correct the source: nothing was changed.")
                                           .arg(nul->Column)),
                           DatabaseWrites::None, true);
    }
    if (options_.RecordsRead) {
        const SynchroniserPolicy& policy = synchroniser_.Policy();
        // The callback turns a record index into its account state through the policy, so the
        // observer needs no policy of its own.
        options_.RecordsRead(records, [&records, &policy](qsizetype record) {
            return policy.AccountStateOf(records.Text(record, SourceRecords::AccountState).toString());
        });
    }
    // Checked before the cancel test, so a preview is not cancelled at this point.
    if (options_.Preview)
        return Preview(records, failureText);
    if (CancelRequested())
        return Cancel();

    // Opens the write transaction. From here each path either commits it or discards it.
    RunPlan plan = PlanInTransaction(records);
    // The source guard applies only when the last journalled run came from another source and the
    // options have not accepted a new one.
    const bool sourceGuarded = otherSource_ && !options_.NewSourceAccepted;
    if (sourceGuarded || options_.Limit.Exceeded(plan)) {
        // Nobody else may write while the transaction is open: never keep
        // it open while a person thinks.
        synchroniser_.DiscardChanges();
        QString refusal;
        if (!PassGuards(plan, refusal))
            return Refuse(plan, refusal);
        // The first plan, the one the operator agreed to, is kept for comparison. The second, made
        // in a fresh transaction, is the one carried out.
        const RunPlan agreed = std::move(plan);
        plan = PlanInTransaction(records);
        // For example, if the agreed plan blocked 5 accounts and the new plan blocks 12, the run
        // throws, naming 12 instead of 5, with nothing written.
        if (!plan.SameChanges(agreed)) {
            synchroniser_.DiscardChanges();
            throw VelmoraError(QStringLiteral("The user database %1 changed while the question was open: the run "
                                              "would now block %2 accounts instead of %3. Nothing was changed; "
                                              "run again.")
                                   .arg(synchroniser_.DatabaseDisplayName())
                                   .arg(plan.Counts().NewlyBlocked)
                                   .arg(agreed.Counts().NewlyBlocked),
                               DatabaseWrites::None, true);
        }
    }
    return Commit(plan, records, failureText);
}

bool ApplyRun::PassGuards(const RunPlan& plan, QString& refusal)
{
    // The source question comes first; a refusal there means the block-limit question is never
    // asked.
    if (otherSource_ && !options_.NewSourceAccepted) {
        // Without a Question object, confirmed is false, so the guard refuses rather than
        // proceeding.
        const bool confirmed = options_.Question
                               && options_.Question->Confirm(SourceGuard::Question(*otherSource_, source_),
                                                             SourceGuard::RunAnswer(), BlockGuardTexts::StopAnswer());
        if (!confirmed) {
            refusal = SourceGuard::Refusal(*otherSource_, source_);
            // Kept for Refuse, which writes the stopped line and reports the guard.
            stoppedLine_ = SourceGuard::StoppedLine();
            refusedBy_ = RefusalGuard::SourceGuard;
            return false;
        }
    }
    if (options_.Limit.Exceeded(plan)) {
        const bool confirmed =
            options_.Question
            && options_.Question->Confirm(BlockGuardTexts::Question(plan, options_.Limit), BlockGuardTexts::RunAnswer(),
                                          BlockGuardTexts::StopAnswer());
        if (!confirmed) {
            refusal = BlockGuardTexts::Refusal(plan, options_.Limit);
            stoppedLine_ = BlockGuardTexts::StoppedLine();
            refusedBy_ = RefusalGuard::BlockGuard;
            return false;
        }
    }
    return true;
}

RunPlan ApplyRun::PlanInTransaction(const SourceRecords& records)
{
    // Marked before the transaction opens, so an end of the process from here on still counts as
    // changing nothing.
    MarkRunStage(RunStage::Planning);
    synchroniser_.BeginChanges(AccountSynchroniser::Access::Write);
    try {
        ReadLastSource();
        return MakePlan(records);
    } catch (...) {
        synchroniser_.DiscardChanges();
        throw;
    }
}

void ApplyRun::ReadLastSource()
{
    // journalPresent_ later decides whether Journal writes an entry.
    RunJournal journal(synchroniser_.Database());
    journalPresent_ = journal.Present();
    // The notice is set only when a journal exists but has no block reasons.
    journalNotice_ = journalPresent_ && !journal.HasBlockReasons() ? journal.OlderLayoutText() : QString();
    otherSource_.reset();
    // otherSource_ is set only when the last source run differs from this run's source.
    if (journalPresent_ && !source_.Kind.isEmpty()) {
        const std::optional<JournalRun> last = journal.LastSourceRun();
        if (last && SourceGuard::IsOtherSource(last->Source, source_))
            otherSource_ = last;
    }
}

RunPlan ApplyRun::MakePlan(const SourceRecords& records)
{
    RunPlan plan;
    // The pass is started with the flag CarryOut uses for a dry run; UpsertAccount's answer
    // becomes each account's planned write.
    plan.Start(synchroniser_.SharedSnapshot(), records, synchroniser_.Policy());
    synchroniser_.StartPass(true);
    synchroniser_.ExpectRecords(records.Count());
    // One record object is refilled for every source record.
    RecUser user;
    const qsizetype total = records.Count();
    for (qsizetype i = 0; i < total; ++i) {
        records.Fill(i, user);
        // A true result adds a department write for record i ahead of its account write.
        if (synchroniser_.EnsureDepartment(user.Department))
            plan.AddDepartment(i);
        plan.AddAccount(i, user.Login, synchroniser_.UpsertAccount(user));
    }
    plan.Finish(records.Skipped(), total);
    return plan;
}

void ApplyRun::CarryOut(const RunPlan& plan, const SourceRecords& records, bool dryRun, const FailureText& failureText)
{
    // With set writes, the real writes go out in bulk first, and the loop below replays the plan
    // as a dry pass only to tell the panes.
    if (!dryRun && synchroniser_.WritesInSets()) {
        SendInSets(plan, records);
        // The panes then tell the writes made, as a dry pass tells them.
        dryRun = true;
    }
    synchroniser_.SetEvents(&lines_);
    synchroniser_.StartPass(dryRun);
    synchroniser_.BlockUpdatableAccounts();
    RecUser user;
    qsizetype applied = 0;
    for (const PlannedWrite& write : plan.Writes()) {
        records.Fill(write.Record, user);
        try {
            if (write.What == PlannedWrite::Kind::Department) {
                synchroniser_.CreateDepartment(user.Department);
                continue;
            }
            // Only real creations and added logins get a fresh initial password.
            if ((write.Account.Create || write.Account.AddLogin) && !dryRun)
                user.Password = synchroniser_.MakeInitialPassword();
            synchroniser_.WriteAccount(write.Account, user);
        } catch (const VelmoraError& error) {
            // Without failureText the error passes on unchanged. Otherwise its message is prefixed
            // by the record's description, and its write flags are kept.
            if (!failureText)
                throw;
            throw VelmoraError(failureText(records, write.Record, error.Message()), error.Writes(), error.SaysWrites());
        }
        // One account write per source record.
        if (!dryRun && options_.Progress)
            options_.Progress->Applying(++applied, records.Count());
    }
}

void ApplyRun::SendInSets(const RunPlan& plan, const SourceRecords& records)
{
    AccountSetWrites writes;
    // Passwords are drawn in plan order. Every account write that is not a creation is also sent
    // as an update, so an added login counts both as a login row and as an update.
    for (const PlannedWrite& write : plan.Writes()) {
        if (write.What == PlannedWrite::Kind::Department)
            writes.AddDepartment(write.Record);
        else if (write.Account.Create)
            writes.AddCreated(write.Record, synchroniser_.MakeInitialPassword());
        else if (write.Account.AddLogin)
            writes.AddLoginRow(write.Record, synchroniser_.MakeInitialPassword());
        if (write.What == PlannedWrite::Kind::Account && !write.Account.Create)
            writes.AddUpdated(write.Record, write.Account.Spellings);
    }
    // Events are detached for the bulk send; CarryOut attaches them again for the dry replay.
    synchroniser_.SetEvents(nullptr);
    synchroniser_.StartPass(false);
    synchroniser_.BlockUpdatableAccounts();
    const auto fill = [&records](qint32 record, RecUser& user) { records.Fill(record, user); };
    RunProgress* progress = options_.Progress;
    const qsizetype total = records.Count();
    // Progress is scaled to records. With 2000 records and 500 of 1000 units sent, it reports 1000
    // of 2000; when there are no units, it reports all records done.
    synchroniser_.SendSetWrites(writes, fill, [progress, total](qsizetype sent, qsizetype all) {
        if (progress)
            progress->Applying(all > 0 ? sent * total / all : total, total);
    });
}

RunResult ApplyRun::Commit(const RunPlan& plan, const SourceRecords& records, const FailureText& failureText)
{
    // The progress object can refuse to start applying; the open transaction is then discarded and
    // the run counts as cancelled.
    if (options_.Progress && !options_.Progress->BeginApplying(records.Count())) {
        synchroniser_.DiscardChanges();
        return Cancel();
    }
    // Made before the commit: once it is made, a failure could no longer
    // say that nothing was changed.
    RunResult result = ResultOf(RunOutcome::Done, plan);
    try {
        // Stages are marked in order so that an abrupt end can tell whether the commit may have
        // begun.
        MarkRunStage(RunStage::Applying);
        CarryOut(plan, records, false, failureText);
        MarkRunStage(RunStage::Journaling);
        result.RunId = Journal(plan);
        MarkRunStage(RunStage::Committing);
        synchroniser_.CommitChanges();
    } catch (const VelmoraError& error) {
        // A VelmoraError is rethrown marked Undone, with the nothing-changed sentence added. Other
        // exceptions, std::bad_alloc among them, pass on unchanged after the same rollback.
        synchroniser_.DiscardChanges();
        memo1_.AppendLine(UndoneLine());
        throw VelmoraError(error.Message() + u'\n' + NothingChangedSentence(), DatabaseWrites::Undone, true);
    } catch (...) {
        synchroniser_.DiscardChanges();
        memo1_.AppendLine(UndoneLine());
        throw;
    }
    return result;
}

std::optional<qint64> ApplyRun::Journal(const RunPlan& plan)
{
    // Without a journal, the run commits without an entry and returns no run id.
    if (!journalPresent_)
        return std::nullopt;
    RunJournal journal(synchroniser_.Database());
    JournalRun entry = NewJournalRun(options_.Program, source_.Kind, started_);
    entry.Source = source_;
    entry.Counts = plan.Counts();
    // The journal draws each change from the plan by its index.
    const qint64 id = journal.Record(entry, plan.ChangeCount(), [&plan](qsizetype i) { return plan.Change(i); });
    // Pruned inside the same transaction as the new entry, measured from that entry's end time.
    journal.Prune(options_.JournalDays, entry.Ended);
    return id;
}

RunResult ApplyRun::Preview(const SourceRecords& records, const FailureText& failureText)
{
    MarkRunStage(RunStage::Planning);
    // A read-only transaction: the preview plans and replays the writes as a dry pass.
    synchroniser_.BeginChanges(AccountSynchroniser::Access::ReadOnly);
    RunPlan plan;
    try {
        ReadLastSource();
        plan = MakePlan(records);
        CarryOut(plan, records, true, failureText);
    } catch (...) {
        synchroniser_.DiscardChanges();
        throw;
    }
    // Discarded on success too, because a preview never commits.
    synchroniser_.DiscardChanges();

    memo1_.AppendLine(PreviewBlockedLine);
    // One line per newly blocked account, written as login|full name|reason.
    for (const BlockedAccount& account : plan.NewlyBlocked())
        memo1_.AppendLine(account.Login + u'|' + account.FullName + u'|' + account.Reason);
    const RunCounts& counts = plan.Counts();
    memo1_.AppendLine(PreviewAccountCountsLine.arg(counts.Created).arg(counts.Updated).arg(counts.NewlyBlocked));
    memo1_.AppendLine(PreviewChangeCountsLine.arg(counts.Reactivated).arg(counts.Unchanged));
    memo1_.AppendLine(PreviewOtherCountsLine.arg(counts.Skipped).arg(counts.DepartmentsCreated));
    memo1_.AppendLine(PreviewEndLine);
    memo2_.AppendLine(PreviewEndLine);
    // What the run itself would answer without a person to ask.
    RunResult result = ResultOf(RunOutcome::Previewed, plan);
    // Uses the same order as PassGuards; only the first refusal that applies is reported.
    if (otherSource_ && !options_.NewSourceAccepted) {
        result.RefusalText = SourceGuard::Refusal(*otherSource_, source_);
        result.RefusedBy = RefusalGuard::SourceGuard;
    } else if (options_.Limit.Exceeded(plan)) {
        result.RefusalText = BlockGuardTexts::Refusal(plan, options_.Limit);
        result.RefusedBy = RefusalGuard::BlockGuard;
    }
    return result;
}

RunResult ApplyRun::Refuse(const RunPlan& plan, const QString& refusal)
{
    // The stopped line set by the guard that refused.
    memo1_.AppendLine(stoppedLine_);
    RunResult result = ResultOf(RunOutcome::Refused, plan);
    result.RefusalText = refusal;
    result.RefusedBy = refusedBy_;
    return result;
}

// Counts and newly blocked logins come from the plan alone.
RunResult ApplyRun::ResultOf(RunOutcome outcome, const RunPlan& plan)
{
    RunResult result;
    result.Outcome = outcome;
    result.Counts = plan.Counts();
    for (const BlockedAccount& account : plan.NewlyBlocked())
        result.NewlyBlockedLogins << account.Login;
    return result;
}
