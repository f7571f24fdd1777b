#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

// The users columns a run writes and a journal keeps of an account, in one
// order for every place that names them.
enum class AccountColumn : int {
    AccountState,
    FullName,
    Department,
    Telephone,
    Email,
    JobTitle,
    Birth,
    Description,
    // Only set when an account is created; the runs never change them after.
    State,
    CanUpdate,
};
inline constexpr int AccountColumnCount = 10;
// The columns a run (and an undo) writes on an existing account.
inline constexpr int WrittenColumnCount = 8;

// The column's name in the users table.
QString AccountColumnName(AccountColumn column);

// One account's values of those columns; a SQL NULL is a null QString and
// differs from an empty text.
struct AccountValues {
    std::array<QString, AccountColumnCount> Columns;

    QString& operator[](AccountColumn column) { return Columns[static_cast<std::size_t>(column)]; }
    const QString& operator[](AccountColumn column) const { return Columns[static_cast<std::size_t>(column)]; }
    // Equal texts and equal NULLs (QString alone takes NULL for empty).
    bool operator==(const AccountValues& other) const;
};

// Same text, and NULL only where the other is NULL too.
bool SameColumnValue(const QString& a, const QString& b);

// What a run did to one account, as the journal, the history and the counts
// name it. Rows that end a run as they began are not changes.
enum class ChangeKind {
    Created,       // a new account
    Reactivated,   // account_state was BLOCKED and is no longer
    NewlyBlocked,  // account_state was not BLOCKED and now is
    Updated,       // account_state unchanged, another written column differs
};
QString ChangeKindName(ChangeKind kind);
std::optional<ChangeKind> ChangeKindFromName(const QString& name);
// The kind of a change from an account's values before and after it.
ChangeKind ClassifyChange(const AccountValues& before, const AccountValues& after);

// One changed account: its login and its values before (none for an account
// the run created) and after.
struct AccountChange {
    QString Login;
    ChangeKind Kind = ChangeKind::Updated;
    std::optional<AccountValues> Before;
    AccountValues After;
    // A newly blocked account: why (kept where the journal has room for it).
    QString BlockReason;
    bool operator==(const AccountChange&) const = default;
};

// How many of each change a run made (or would make).
struct RunCounts {
    qsizetype Created = 0;
    qsizetype Reactivated = 0;
    qsizetype Updated = 0;
    // Source people whose accounts ended the run as they began.
    qsizetype Unchanged = 0;
    qsizetype NewlyBlocked = 0;
    qsizetype Skipped = 0;
    qsizetype DepartmentsCreated = 0;
    bool operator==(const RunCounts&) const = default;
};
