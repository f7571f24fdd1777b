#pragma once

#include "AccountChange.h"

#include <QList>
#include <QString>

// An account that a run turns BLOCKED although it was not before.
struct BlockedAccount {
    QString Login;
    QString FullName;
    QString Reason;  // BlockReason's text
    bool operator==(const BlockedAccount&) const = default;
};

// What a run or an undo will change, account by account, with each
// account's values before and after: what the preview prints, the guard
// counts and the journal keeps. A run's plan (RunPlan) and an undo's
// (UndoPlan) make their changes on request from the database snapshot they
// were decided against, which they share rather than copy.
class ChangePlan {
public:
    virtual ~ChangePlan() = default;

    virtual qsizetype ChangeCount() const = 0;
    virtual AccountChange Change(qsizetype index) const = 0;
    // The plan blocks people although its source holds nobody.
    virtual bool BlocksFromEmptySource() const = 0;

    const RunCounts& Counts() const { return counts_; }
    const QList<BlockedAccount>& NewlyBlocked() const { return newlyBlocked_; }
    // Accounts the tools may change at all (can_update other than "no").
    qsizetype Blockable() const { return blockable_; }

    // The same changes to the same accounts (a plan made again after a
    // question must be the one that was shown).
    bool SameChanges(const ChangePlan& other) const;

protected:
    ChangePlan() = default;
    ChangePlan(const ChangePlan&) = default;
    ChangePlan(ChangePlan&&) = default;
    ChangePlan& operator=(const ChangePlan&) = default;
    ChangePlan& operator=(ChangePlan&&) = default;

    RunCounts counts_;
    QList<BlockedAccount> newlyBlocked_;
    qsizetype blockable_ = 0;
};
