/*
 * Implements the synchroniser's event interface by appending one line per event to two log panes.
 * Database steps and updated accounts go to the first pane, and created departments and accounts
 * to the second. Lines for database steps appear only when the policy's ReportsDatabaseSteps is
 * set.
 */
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
    // The department name sits between two frames of five dashes, e.g. "-----Sales-----".
    memo2_.AppendLine(DepartmentLineFrame + department + DepartmentLineFrame);
}

void PaneLines::AccountUpdated(const RecUser& user, const QString&)
{
    // The account state argument goes unused here and in AccountCreated; fields are joined by a
    // bar.
    memo1_.AppendLine(user.Department + u'|' + user.FullName);
}

void PaneLines::AccountCreated(const RecUser& user, const QString&)
{
    memo2_.AppendLine(user.FullName + u'|' + user.Department + u'|' + user.Login);
}
