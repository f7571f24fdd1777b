#pragma once

#include "AccountSetUpdate.h"
#include "RecUser.h"
#include "SynchroniserPolicy.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class UserDatabase;

// A run's writes gathered for a database server, which is worth few round
// trips: the departments, logins and accounts to create go out as COPY
// streams and the accounts to update as a few statements over arrays,
// rather than statements per record, with the same end result row for row.
//
// That holds because the writes of a run are simple: each update sets the
// same columns of every updatable row with one of the stored spellings of a
// login, so a spelling's last update decides those columns; no update of a
// spelling comes before the account with that spelling is created (the
// account did not exist then); and inserts come before updates. So inserting
// every created account with the values it was created with, and then
// updating each spelling once with its last values, ends where the
// statements one by one would.
//
// The records' values are read when sending, not kept twice.
class AccountSetWrites {
public:
    // The values of a source record, by its number.
    using FillRecord = std::function<void(qint32 record, RecUser& user)>;
    // Rows sent so far of all rows to send.
    using Progress = std::function<void(qsizetype sent, qsizetype total)>;

    void AddDepartment(qint32 record);
    void AddCreated(qint32 record, const QString& password);
    void AddUpdated(qint32 record, const QStringList& spellings);
    // Only the login_pas row of an account users already holds (its update
    // is added apart).
    void AddLoginRow(qint32 record, const QString& password);

    // Sends everything, in streams and statements of at most RowsPerStatement
    // rows each.
    // Raises VelmoraError like any statement of the run.
    void Send(UserDatabase& db, const SynchroniserPolicy& policy, const FillRecord& fill,
              const Progress& progress) const;

    static constexpr qsizetype RowsPerStatement = AccountSetUpdate::RowsPerStatement;

private:
    struct Created {
        qint32 Record;
        QString Password;
    };
    struct Updated {
        QString Spelling;
        qint32 Record;
    };
    class Sender;

    std::vector<qint32> departments_;
    std::vector<Created> created_;
    std::vector<Created> loginRows_;
    std::vector<Updated> updated_;
    QHash<QString, qsizetype> updatedBySpelling_;
};
