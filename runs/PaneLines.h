#pragma once

#include "RunOutputs.h"
#include "SyncEvents.h"
#include "SynchroniserPolicy.h"


// Writes what the synchroniser does as the lines of the two log panes:
// progress and updated accounts in Memo1 ("Processing:"), created
// departments and accounts in Memo2 ("New:").
class PaneLines : public SyncEvents {
public:
    PaneLines(const SynchroniserPolicy& policy, LogPane& memo1, LogPane& memo2);

    void DatabaseOpened() override;
    void AccountsBlocked() override;
    void DepartmentCreated(const QString& department) override;
    void AccountUpdated(const RecUser& user, const QString& accountState) override;
    void AccountCreated(const RecUser& user, const QString& accountState) override;

private:
    const SynchroniserPolicy& policy_;
    LogPane& memo1_;
    LogPane& memo2_;
};
