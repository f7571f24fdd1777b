/*
 * Builds a run's plan in three phases. Start binds it to a database snapshot, the source records
 * and the policy. AddDepartment and AddAccount then record writes in source order and note which
 * record last writes each snapshot row or created login. Finish derives the changed rows, block
 * reasons and counts. Change rebuilds each change on request from the snapshot and source records,
 * so both must outlive the plan. Snapshot row indexes and source record indexes are the two keys
 * every member shares.
 */
#include "RunPlan.h"

#include "BlockReason.h"
#include "SourceRecords.h"

namespace {

const QString Blocked = QStringLiteral("BLOCKED");

}  // namespace

void RunPlan::Start(std::shared_ptr<const AccountSnapshot> snapshot, const SourceRecords& records,
                    const SynchroniserPolicy& policy)
{
    *this = RunPlan();
    // All fields were reset just before, so a reused plan keeps nothing from an earlier run.
    snapshot_ = std::move(snapshot);
    records_ = &records;
    policy_ = &policy;
    row_ = AccountRow::Of(policy);
    // -1 means no record writes the row yet. AddAccount overwrites it, so the last record naming a
    // login wins.
    lastRecordOfRow_.assign(snapshot_->Accounts().size(), -1);
    writes_.reserve(static_cast<std::size_t>(records.Count()));
    createdByKey_.reserve(records.Count());
    updatedKeys_.reserve(records.Count());
}

void RunPlan::AddDepartment(qsizetype record)
{
    // A department write carries no account write and counts one created department per call.
    writes_.push_back({PlannedWrite::Kind::Department, static_cast<qint32>(record), {}});
    ++counts_.DepartmentsCreated;
}

void RunPlan::AddAccount(qsizetype record, const QString& login, const AccountSynchroniser::AccountWrite& write)
{
    // Record indexes are narrowed to 32 bits. writes_ keeps the source order the apply follows.
    const auto index = static_cast<qint32>(record);
    writes_.push_back({PlannedWrite::Kind::Account, index, write});
    const QString key = AccountSnapshot::CaseKey(login);
    // A created login maps by its case key to its slot in created_; the insert record and the last
    // record both start as this record.
    if (write.Create) {
        createdByKey_.insert(key, static_cast<qint32>(created_.size()));
        created_.push_back({index, index});
        return;
    }
    // The update names every stored spelling of the login: every row of it
    // that the tools may update takes this record's values.
    const std::vector<SnapshotAccount>& accounts = snapshot_->Accounts();
    // Rows that are not updatable keep -1, so Finish treats them as rows no record wrote.
    for (qsizetype row : snapshot_->RowsOf(login)) {
        if (AccountSnapshot::IsUpdatable(accounts[static_cast<std::size_t>(row)].CanUpdate))
            lastRecordOfRow_[static_cast<std::size_t>(row)] = index;
    }
    // A login created earlier in this run and named again ends with the later record's values. For
    // example, created by record 3 and updated by record 8 gives InsertRecord 3 and LastRecord 8.
    if (const auto created = createdByKey_.constFind(key); created != createdByKey_.cend())
        created_[static_cast<std::size_t>(*created)].LastRecord = index;
    // updatedKeys_ holds every login a non-creating write named; it feeds the Unchanged count and
    // the block reasons.
    updatedKeys_.insert(key);
}

RecUser RunPlan::Record(qint32 record) const
{
    RecUser user;
    records_->Fill(record, user);
    return user;
}

AccountValues RunPlan::AfterOfRow(qsizetype row) const
{
    const SnapshotAccount& account = snapshot_->Accounts()[static_cast<std::size_t>(row)];
    AccountValues after = account.Values();
    const qint32 record = lastRecordOfRow_[static_cast<std::size_t>(row)];
    // A written row takes the record's values only in the columns AccountRow writes and keeps the
    // snapshot's other columns. An unwritten blockable row changes only its state, to BLOCKED.
    if (record >= 0) {
        const AccountValues written = row_.RecordValues(Record(record), *policy_);
        for (AccountColumn column : row_.Written())
            after[column] = written[column];
    }
    else if (AccountSnapshot::IsBlockable(account.CanUpdate))
        after[AccountColumn::AccountState] = Blocked;
    return after;
}

AccountValues RunPlan::AfterOfCreated(const CreatedAccount& created) const
{
    // A later record of the same login updated what the insert wrote.
    return row_.CreatedValues(Record(created.LastRecord), *policy_);
}

QString RunPlan::BlockReasonOf(qsizetype row) const
{
    // The source's record was written, and it says blocked.
    if (lastRecordOfRow_[static_cast<std::size_t>(row)] >= 0)
        return BlockReason::LockedInTheDirectory();
    const QString& login = snapshot_->Accounts()[static_cast<std::size_t>(row)].Login;
    // The source holds the login, but the account is one no run updates.
    if (updatedKeys_.contains(AccountSnapshot::CaseKey(login)))
        return BlockReason::CanUpdateUnclear();
    // A login the source skipped gets the skip text in its reason; empty skip text falls through
    // to LeftTheSource.
    if (const QString skip = records_->SkipOf(login); !skip.isEmpty())
        return BlockReason::SkippedInTheSource(skip);
    return BlockReason::LeftTheSource();
}

void RunPlan::Finish(qsizetype skipped, qsizetype accepted)
{
    // The outputs are cleared before being rebuilt from the planning state.
    changes_.clear();
    newlyBlocked_.clear();
    blockReasons_.clear();
    blockable_ = snapshot_->BlockableCount();
    const std::vector<SnapshotAccount>& accounts = snapshot_->Accounts();
    QSet<QString> changedKeys;
    for (std::size_t row = 0; row < accounts.size(); ++row) {
        const SnapshotAccount& account = accounts[row];
        // A row that is neither written nor blockable stays as it is and is never a change.
        if (lastRecordOfRow_[row] < 0 && !AccountSnapshot::IsBlockable(account.CanUpdate))
            continue;
        const AccountValues before = account.Values();
        const AccountValues after = AfterOfRow(static_cast<qsizetype>(row));
        // Equal before and after values mean no change, e.g. an already blocked row that the
        // source left out.
        if (after == before)
            continue;
        const ChangeKind kind = ClassifyChange(before, after);
        changes_.push_back({static_cast<qint32>(row), kind});
        if (kind == ChangeKind::NewlyBlocked) {
            const QString reason = BlockReasonOf(static_cast<qsizetype>(row));
            blockReasons_.insert(static_cast<qint32>(row), reason);
            newlyBlocked_.append({account.Login, account.FullName, reason});
        }
        // Null logins stay out of changedKeys, so they never take part in the Unchanged count.
        if (!account.Login.isNull())
            changedKeys.insert(AccountSnapshot::CaseKey(account.Login));
    }
    // Created accounts follow the snapshot rows, encoded as negative indexes: created_[0] becomes
    // -1 and created_[1] becomes -2.
    for (std::size_t i = 0; i < created_.size(); ++i)
        changes_.push_back({-static_cast<qint32>(i) - 1, ChangeKind::Created});

    counts_.Created = static_cast<qsizetype>(created_.size());
    counts_.Reactivated = counts_.Updated = 0;
    for (const ChangedRow& change : changes_) {
        counts_.Reactivated += change.Kind == ChangeKind::Reactivated ? 1 : 0;
        counts_.Updated += change.Kind == ChangeKind::Updated ? 1 : 0;
    }
    counts_.NewlyBlocked = newlyBlocked_.size();
    counts_.Unchanged = 0;
    // Counts logins the source updated that neither changed a row nor were created in this run.
    // For example, if a, b and c are updated, a changed and c was created, the count is 1.
    for (const QString& key : std::as_const(updatedKeys_))
        counts_.Unchanged += !changedKeys.contains(key) && !createdByKey_.contains(key) ? 1 : 0;
    counts_.Skipped = skipped;
    accepted_ = accepted;
    // Only needed while planning.
    updatedKeys_ = {};
    createdByKey_ = {};
}

AccountChange RunPlan::Change(qsizetype index) const
{
    const ChangedRow& changed = changes_[static_cast<std::size_t>(index)];
    AccountChange change;
    change.Kind = changed.Kind;
    // A snapshot row gives before values and a block reason. A created account has no before
    // values, and its login comes from its insert record.
    if (changed.Row >= 0) {
        const SnapshotAccount& account = snapshot_->Accounts()[static_cast<std::size_t>(changed.Row)];
        change.Login = account.Login;
        change.Before = account.Values();
        change.After = AfterOfRow(changed.Row);
        change.BlockReason = blockReasons_.value(changed.Row);
        return change;
    }
    // -Row - 1 undoes the encoding from Finish, so -1 gives created_[0].
    const CreatedAccount& created = created_[static_cast<std::size_t>(-changed.Row - 1)];
    change.Login = records_->Text(created.InsertRecord, SourceRecords::Login).toString();
    change.After = AfterOfCreated(created);
    return change;
}
