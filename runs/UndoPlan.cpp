/*
 * Collects an undo's restores and, as each is added, tallies it by the kind of change from the
 * snapshot row's current values to the restored ones. Change rebuilds each AccountChange from the
 * snapshot row and the stored values rather than keeping one per restore.
 */
#include "UndoPlan.h"

UndoPlan::UndoPlan(std::shared_ptr<const AccountSnapshot> snapshot)
    : snapshot_(std::move(snapshot))
{
    blockable_ = snapshot_->BlockableCount();
}

void UndoPlan::AddRestore(qsizetype row, const AccountValues& restored, const QString& reason)
{
    restores_.push_back({row, restored, reason});
    // row must index the snapshot's accounts; it is not checked here.
    const SnapshotAccount& account = snapshot_->Accounts()[static_cast<std::size_t>(row)];
    switch (ClassifyChange(account.Values(), restored)) {
    case ChangeKind::Created:
        ++counts_.Created;
        break;
    case ChangeKind::Reactivated:
        ++counts_.Reactivated;
        break;
    case ChangeKind::NewlyBlocked:
        ++counts_.NewlyBlocked;
        newlyBlocked_.append({account.Login, account.FullName, reason});
        break;
    case ChangeKind::Updated:
        ++counts_.Updated;
        break;
    }
}

AccountChange UndoPlan::Change(qsizetype index) const
{
    const Restore& restore = restores_[static_cast<std::size_t>(index)];
    const SnapshotAccount& account = snapshot_->Accounts()[static_cast<std::size_t>(restore.Row)];
    AccountValues before = account.Values();
    const ChangeKind kind = ClassifyChange(before, restore.Values);
    return {.Login = account.Login,
            .Kind = kind,
            .Before = std::move(before),
            .After = restore.Values,
            .BlockReason = kind == ChangeKind::NewlyBlocked ? restore.Reason : QString()};
}
