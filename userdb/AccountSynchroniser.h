#pragma once

#include "RecUser.h"
#include "RunOutputs.h"

#include <QString>

#include <memory>

// Which program the synchroniser serves; the two differ in a few points
// (password bound, progress lines, account state on update, Description).
enum class SynchroniserVariant { Directory, Spreadsheet };

// Brings the user database in line with one source, one RecUser at a time:
// OpenUserDatabase, BlockUpdatableAccounts, then per record
// MakeInitialPassword, EnsureDepartment and UpsertAccount. Database failures
// raise VelmoraError; nothing is rolled back.
class AccountSynchroniser {
public:
    AccountSynchroniser(SynchroniserVariant variant, LogPane& memo1, LogPane& memo2,
                        MessageNotifier& messages);
    ~AccountSynchroniser();
    AccountSynchroniser(const AccountSynchroniser&) = delete;
    AccountSynchroniser& operator=(const AccountSynchroniser&) = delete;

    // The DataBase field's text: a path to an existing SQLite file, or a
    // postgresql:// URI. False (after the message box) when the path names
    // no file; the run then ends.
    bool OpenUserDatabase(const QString& path);
    void BlockUpdatableAccounts();
    QString MakeInitialPassword();
    void EnsureDepartment(const QString& department);
    void UpsertAccount(const RecUser& user);

    // Makes every change so far permanent and visible to other programs.
    // Changes are written in short groups (see UserDatabase.h); a group is
    // also committed when the thread's event loop runs again, before any
    // error is raised, and on close, so calling this at the end of a run is
    // good practice rather than a must.
    void CommitPendingChanges();

    // Commits and closes the connection a run left open (the window does
    // this on close).
    void CloseUserDatabase();

    SynchroniserVariant Variant() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
