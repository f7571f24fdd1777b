#include "RunPlan.h"

#include "AccountSnapshot.h"

namespace {

const QString Blocked = QStringLiteral("BLOCKED");

}  // namespace

void RunPlan::DepartmentCreated(const QString&)
{
    ++counts_.DepartmentsCreated;
}

void RunPlan::AccountUpdated(const RecUser& user, const QString& accountState)
{
    ++counts_.Updated;
    lastStateByLogin_.insert(AccountSnapshot::CaseKey(user.Login), accountState);
}

void RunPlan::AccountCreated(const RecUser&, const QString&)
{
    // A new account is not in the snapshot, so it cannot be newly blocked.
    ++counts_.Created;
}

void RunPlan::Finish(const AccountSnapshot& snapshot, qsizetype skipped, qsizetype accepted)
{
    newlyBlocked_.clear();
    blockable_ = snapshot.BlockableCount();
    qsizetype reactivated = 0;
    for (const SnapshotAccount& account : snapshot.Accounts()) {
        if (!AccountSnapshot::IsBlockable(account.CanUpdate))
            continue;
        QString after = Blocked;
        if (AccountSnapshot::IsUpdatable(account.CanUpdate) && !account.Login.isNull()) {
            const auto set = lastStateByLogin_.constFind(AccountSnapshot::CaseKey(account.Login));
            if (set != lastStateByLogin_.cend())
                after = *set;
        }
        if (after == Blocked && account.AccountState != Blocked)
            newlyBlocked_.append({account.Login, account.FullName});
        else if (after != Blocked && account.AccountState == Blocked)
            ++reactivated;
    }
    counts_.NewlyBlocked = newlyBlocked_.size();
    counts_.Reactivated = reactivated;
    counts_.Skipped = skipped;
    accepted_ = accepted;
    // One entry per applied person: not kept while the run applies.
    lastStateByLogin_ = {};
}
