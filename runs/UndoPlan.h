#pragma once

#include "AccountSnapshot.h"
#include "ChangePlan.h"

#include <memory>
#include <vector>

// An undo's changes: rows of the snapshot it was decided against, each
// given back the values it held before the undone run.
class UndoPlan : public ChangePlan {
public:
    UndoPlan() = default;
    explicit UndoPlan(std::shared_ptr<const AccountSnapshot> snapshot);

    // The snapshot row takes these values; `reason` is why, should they
    // block the account.
    void AddRestore(qsizetype row, const AccountValues& restored, const QString& reason);

    qsizetype ChangeCount() const override { return static_cast<qsizetype>(restores_.size()); }
    AccountChange Change(qsizetype index) const override;
    bool BlocksFromEmptySource() const override { return false; }

private:
    struct Restore {
        qsizetype Row;
        AccountValues Values;
        QString Reason;
    };

    std::shared_ptr<const AccountSnapshot> snapshot_;
    std::vector<Restore> restores_;
};
