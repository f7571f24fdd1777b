#pragma once

#include "RecUser.h"

#include <QString>

// What the synchroniser did, as it does it; the run layer turns these into
// the lines of the two log panes, a plan or a report.
class SyncEvents {
public:
    virtual ~SyncEvents() = default;
    virtual void DatabaseOpened() {}
    virtual void AccountsBlocked() {}
    virtual void DepartmentCreated(const QString& department) { Q_UNUSED(department); }
    // accountState: the account_state the account was given.
    virtual void AccountUpdated(const RecUser& user, const QString& accountState)
    {
        Q_UNUSED(user);
        Q_UNUSED(accountState);
    }
    virtual void AccountCreated(const RecUser& user, const QString& accountState)
    {
        Q_UNUSED(user);
        Q_UNUSED(accountState);
    }
};
