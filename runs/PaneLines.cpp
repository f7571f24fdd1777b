#include "PaneLines.h"

namespace {

const QString DataBaseLoadOkLine = QStringLiteral("----- DataBase load OK -----");
const QString SetAccountStateOkLine = QStringLiteral("----- SET account_state OK -----");
const QString DepartmentLineFrame = QStringLiteral("-----");

}  // namespace

PaneLines::PaneLines(const SynchroniserPolicy& policy, LogPane& memo1, LogPane& memo2)
    : policy_(policy),
      memo1_(memo1),
      memo2_(memo2)
{
}

void PaneLines::DatabaseOpened()
{
    if (policy_.ReportsDatabaseSteps)
        memo1_.AppendLine(DataBaseLoadOkLine);
}

void PaneLines::AccountsBlocked()
{
    if (policy_.ReportsDatabaseSteps)
        memo1_.AppendLine(SetAccountStateOkLine);
}

void PaneLines::DepartmentCreated(const QString& department)
{
    memo2_.AppendLine(DepartmentLineFrame + department + DepartmentLineFrame);
}

void PaneLines::AccountUpdated(const RecUser& user, const QString&)
{
    memo1_.AppendLine(user.Department + u'|' + user.FullName);
}

void PaneLines::AccountCreated(const RecUser& user, const QString&)
{
    memo2_.AppendLine(user.FullName + u'|' + user.Department + u'|' + user.Login);
}

void SyncEventsTee::DatabaseOpened()
{
    for (SyncEvents* listener : listeners_)
        listener->DatabaseOpened();
}

void SyncEventsTee::AccountsBlocked()
{
    for (SyncEvents* listener : listeners_)
        listener->AccountsBlocked();
}

void SyncEventsTee::DepartmentCreated(const QString& department)
{
    for (SyncEvents* listener : listeners_)
        listener->DepartmentCreated(department);
}

void SyncEventsTee::AccountUpdated(const RecUser& user, const QString& accountState)
{
    for (SyncEvents* listener : listeners_)
        listener->AccountUpdated(user, accountState);
}

void SyncEventsTee::AccountCreated(const RecUser& user, const QString& accountState)
{
    for (SyncEvents* listener : listeners_)
        listener->AccountCreated(user, accountState);
}
