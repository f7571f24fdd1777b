#pragma once

#include "AccountChange.h"
#include "RecUser.h"
#include "SynchroniserPolicy.h"

#include <QString>
#include <QStringList>

#include <vector>

// The users row as the tools write it: which columns, in which order, and
// what a new row holds besides the source's values. Every statement that
// writes the row (INSERT, UPDATE, COPY, the arrays of a set update, an
// undo's restore) and every value a plan expects the row to hold afterwards
// are made from this one description, so the journal and the database
// cannot disagree about a column.
class AccountRow {
public:
    // Description is written only where the table has it: a workbook run
    // leaves it alone, an undo restores it wherever the table holds it.
    explicit AccountRow(bool writesDescription);
    static AccountRow Of(const SynchroniserPolicy& policy) { return AccountRow(policy.WritesDescription); }
    // Whether a users table with these columns holds Description, looked
    // up as the engine looks up a quoted name (SQLite ignores letter case).
    static bool TableHasDescription(const QStringList& usersColumns, bool exactNames);

    bool Writes(AccountColumn column) const;
    // The columns written on an existing account, in AccountColumn order.
    const std::vector<AccountColumn>& Written() const { return written_; }
    // A new row's columns, in the order the INSERT and COPY bind them.
    QStringList CreatedColumns() const;

    // What a source record writes: an empty or missing text is written as
    // '' (never NULL); the columns the row does not write stay NULL.
    AccountValues RecordValues(const RecUser& user, const SynchroniserPolicy& policy) const;
    // A new account's values: the record's and those of every new row.
    AccountValues CreatedValues(const RecUser& user, const SynchroniserPolicy& policy) const;

    // INSERT of a new row; binds CreatedBinding.
    QString InsertSql() const;
    void CreatedBinding(const QString& login, const AccountValues& values, QStringList& binding) const;
    // UPDATE of the updatable rows of a login's stored spellings; binds
    // WrittenBinding and then the spellings.
    QString UpdateSql(int spellings) const;
    void WrittenBinding(const AccountValues& values, QStringList& binding) const;
    // UPDATE of many rows from arrays: the login, then the written columns.
    QString SetUpdateSql() const;

private:
    std::vector<AccountColumn> written_;
};
