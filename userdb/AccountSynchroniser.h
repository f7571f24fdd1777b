#pragma once

#include "AccountRow.h"
#include "AccountSetWrites.h"
#include "AccountSnapshot.h"
#include "RecUser.h"
#include "SyncEvents.h"
#include "SynchroniserPolicy.h"

#include <QString>

#include <QStringList>

#include <memory>

// Brings the user database in line with one source: OpenUserDatabase,
// BeginChanges, then a plan decided record by record against the snapshot
// (EnsureDepartment and UpsertAccount, which send nothing), then the plan
// carried out (BlockUpdatableAccounts, and per decision CreateDepartment and
// WriteAccount, or on a server SendSetWrites), and at the end CommitChanges.
// Everything between BeginChanges and CommitChanges is one transaction:
// DiscardChanges (or any failure of the commit) leaves the database exactly
// as it was. Database failures raise VelmoraError.
//
// A pass can also be a dry run: the same decisions and the same events,
// against the same snapshot, with no statement sent. That is how a run
// learns beforehand exactly what it will do.
class UserDatabase;

class AccountSynchroniser {
public:
    explicit AccountSynchroniser(const SynchroniserPolicy& policy);
    ~AccountSynchroniser();
    AccountSynchroniser(const AccountSynchroniser&) = delete;
    AccountSynchroniser& operator=(const AccountSynchroniser&) = delete;

    // The longest wait for a database server's answer (0: 60 seconds);
    // takes effect at the next OpenUserDatabase.
    void SetServerTimeout(int milliseconds);

    // Where the events of the operations go (none: nobody listens).
    void SetEvents(SyncEvents* events);

    // The DataBase field's text: a path to an existing SQLite file, or a
    // postgresql:// URI. False when the path names no file (nothing is
    // touched); raises VelmoraError when the database cannot be opened.
    bool OpenUserDatabase(const QString& path);
    // True when the text is neither a server URI nor an existing file.
    static bool NamesNoDatabase(const QString& path);

    // Starts the transaction (read-only for a run that only looks), checks
    // that every table and column the run uses exists, and reads the
    // snapshot. Raises VelmoraError (the transaction then ended).
    enum class Access { ReadOnly, Write };
    void BeginChanges(Access access);
    // The snapshot as read: the plans decided against it share it, and it
    // lives on in them when the next BeginChanges reads a new one.
    const AccountSnapshot& Snapshot() const;
    std::shared_ptr<const AccountSnapshot> SharedSnapshot() const;

    // Starts a pass over the source from the snapshot as read: a dry pass
    // sends nothing to the database.
    void StartPass(bool dryRun);
    // The current pass will decide `count` records: room for their logins
    // now, rather than tables grown record by record.
    void ExpectRecords(qsizetype count);

    void BlockUpdatableAccounts();
    QString MakeInitialPassword();

    // The per-record planning steps: whether the record's department is to
    // be created, and whether its account is created or which stored
    // spellings of its login are updated. Deciding sends nothing and tells
    // no event; it notes a created login or department in the pass, so that
    // the records after it find them.
    struct AccountWrite {
        bool Create = false;
        // users holds the login and may be updated, login_pas does not: the
        // login row alone is created (with an initial password) and the
        // account updated, never a second users row.
        bool AddLogin = false;
        // An update names the stored spellings of the login.
        QStringList Spellings;
    };
    bool EnsureDepartment(const QString& department);
    AccountWrite UpsertAccount(const RecUser& user);
    // Carrying out: the statements (none in a dry pass) and the event.
    void CreateDepartment(const QString& department);
    void WriteAccount(const AccountWrite& write, const RecUser& user);
    // On a database server the writes of a plan go out together, as a few
    // statements over arrays (nothing is told: the run tells the writes
    // after they are made, with a dry pass). SQLite in the same process
    // runs its prepared statements one by one faster.
    bool WritesInSets() const;
    void SendSetWrites(const AccountSetWrites& writes, const AccountSetWrites::FillRecord& fill,
                       const AccountSetWrites::Progress& progress);
    // The account_state a record gives its account.
    QString AccountStateOf(const RecUser& user) const;

    // The open connection, for what else a run keeps in the same
    // transaction (its journal).
    UserDatabase& Database();

    // Makes the transaction permanent; on failure nothing of it is kept.
    void CommitChanges();
    // Undoes the transaction; never fails.
    void DiscardChanges();
    void CloseUserDatabase();

    // The DataBase text fit for messages (no password).
    QString DatabaseDisplayName() const;
    const SynchroniserPolicy& Policy() const;
    // The row as the open users table holds it (Description where the
    // table has one), read by BeginChanges: what an undo restores.
    AccountRow TableRow() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
