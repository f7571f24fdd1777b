#pragma once

#include "AccountChange.h"
#include "AccountRow.h"
#include "ArrayParameters.h"
#include "UserDatabase.h"

#include <QString>

// Updates of many accounts on a database server: each login's new values
// travel in arrays, a few statements for a whole run (or undo) rather than
// one per account. A NULL value is written as NULL. Raises VelmoraError
// like any statement.
class AccountSetUpdate {
public:
    static constexpr qsizetype RowsPerStatement = 10000;

    AccountSetUpdate(UserDatabase& db, const AccountRow& row);

    // The updatable rows of this stored login spelling take these values.
    // Returns the rows sent by this call (a full statement, or none).
    qsizetype Add(const QString& login, const AccountValues& values);
    // Sends what is left; returns the rows sent.
    qsizetype Finish();

private:
    UserDatabase& db_;
    const AccountRow& row_;
    UserDatabase::Statement statement_;
    ArrayParameters rows_;
};
