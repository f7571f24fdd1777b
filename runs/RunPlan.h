#pragma once

#include "SyncEvents.h"

#include <QHash>
#include <QList>
#include <QString>

class AccountSnapshot;

// How many of each change a run makes (or would make).
struct RunCounts {
    qsizetype Created = 0;
    qsizetype Updated = 0;
    qsizetype Reactivated = 0;  // of the updated: BLOCKED before, not after
    qsizetype NewlyBlocked = 0;
    qsizetype Skipped = 0;
    qsizetype DepartmentsCreated = 0;
};

// An account that a run turns BLOCKED although it was not before.
struct BlockedAccount {
    QString Login;
    QString FullName;
    bool operator==(const BlockedAccount&) const = default;
};

// What a run will do, learnt from a dry pass of the synchroniser over the
// whole source against the database snapshot: the same decisions the real
// pass then takes, so the plan is exact.
class RunPlan : public SyncEvents {
public:
    void DepartmentCreated(const QString& department) override;
    void AccountUpdated(const RecUser& user, const QString& accountState) override;
    void AccountCreated(const RecUser& user, const QString& accountState) override;

    // After the pass: works out, account by account, which will newly be
    // BLOCKED (blocked by the run and not set again by the source).
    void Finish(const AccountSnapshot& snapshot, qsizetype skipped, qsizetype accepted);

    const RunCounts& Counts() const { return counts_; }
    const QList<BlockedAccount>& NewlyBlocked() const { return newlyBlocked_; }
    // Accounts a run may change at all (can_update other than "no").
    qsizetype Blockable() const { return blockable_; }
    // Source records the run applies.
    qsizetype Accepted() const { return accepted_; }

private:
    RunCounts counts_;
    QHash<QString, QString> lastStateByLogin_;  // by case key
    QList<BlockedAccount> newlyBlocked_;
    qsizetype blockable_ = 0;
    qsizetype accepted_ = 0;
};
