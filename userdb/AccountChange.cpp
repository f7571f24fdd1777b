/*
 * Maps account columns to their users-table names and change kinds to and from their journal
 * names. It compares column values so that a NULL stays apart from an empty text. It classifies a
 * before/after pair of an existing account by whether account_state entered or left BLOCKED.
 */
#include "AccountChange.h"

namespace {

const QString Blocked = QStringLiteral("BLOCKED");

}  // namespace

// These names go into SQL inside double quotes elsewhere, so their exact case matters:
// account_state, state and can_update are lower case, the rest are capitalised.
QString AccountColumnName(AccountColumn column)
{
    switch (column) {
    case AccountColumn::AccountState:
        return QStringLiteral("account_state");
    case AccountColumn::FullName:
        return QStringLiteral("FullName");
    case AccountColumn::Department:
        return QStringLiteral("Department");
    case AccountColumn::Telephone:
        return QStringLiteral("Telephone");
    case AccountColumn::Email:
        return QStringLiteral("Email");
    case AccountColumn::JobTitle:
        return QStringLiteral("JobTitle");
    case AccountColumn::Birth:
        return QStringLiteral("Birth");
    case AccountColumn::Description:
        return QStringLiteral("Description");
    case AccountColumn::State:
        return QStringLiteral("state");
    case AccountColumn::CanUpdate:
        return QStringLiteral("can_update");
    }
    // Reached only for a value outside the enumerators, such as an int cast to AccountColumn; the
    // caller then gets a null QString.
    return {};
}

bool SameColumnValue(const QString& a, const QString& b)
{
    // QString's == alone treats a null string and "" as equal, so the null flags are compared
    // first: QString() against "" gives false, two nulls give true.
    return a.isNull() == b.isNull() && a == b;
}

bool AccountValues::operator==(const AccountValues& other) const
{
    // Walks all ten columns, so State and CanUpdate take part even though updates never write
    // them.
    for (std::size_t i = 0; i < Columns.size(); ++i) {
        if (!SameColumnValue(Columns[i], other.Columns[i]))
            return false;
    }
    return true;
}

QString ChangeKindName(ChangeKind kind)
{
    switch (kind) {
    case ChangeKind::Created:
        return QStringLiteral("created");
    case ChangeKind::Reactivated:
        return QStringLiteral("reactivated");
    case ChangeKind::NewlyBlocked:
        return QStringLiteral("newlyBlocked");
    case ChangeKind::Updated:
        return QStringLiteral("updated");
    }
    return {};
}

// Reverse lookup through ChangeKindName, so the two stay in step; the match is case-sensitive, and
// "Updated" or an unknown name gives nullopt.
std::optional<ChangeKind> ChangeKindFromName(const QString& name)
{
    for (ChangeKind kind :
         {ChangeKind::Created, ChangeKind::Reactivated, ChangeKind::NewlyBlocked, ChangeKind::Updated}) {
        if (ChangeKindName(kind) == name)
            return kind;
    }
    return std::nullopt;
}

// Only account_state decides, compared exactly with "BLOCKED", and a NULL state counts as not
// blocked. For example "BLOCKED" then "ACTIVE" gives Reactivated. Equal states give Updated even
// when every other value is equal too, and Created never comes from here.
ChangeKind ClassifyChange(const AccountValues& before, const AccountValues& after)
{
    const bool wasBlocked = before[AccountColumn::AccountState] == Blocked;
    const bool isBlocked = after[AccountColumn::AccountState] == Blocked;
    if (!wasBlocked && isBlocked)
        return ChangeKind::NewlyBlocked;
    if (wasBlocked && !isBlocked)
        return ChangeKind::Reactivated;
    return ChangeKind::Updated;
}
