#pragma once

#include "AccountChange.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <unordered_map>
#include <vector>

class UserDatabase;

// One users row as a run found it. A SQL NULL is a null QString.
struct SnapshotAccount {
    QString Login;
    QString FullName;
    QString AccountState;
    QString CanUpdate;
    QString State;
    QString Department;
    QString Telephone;
    QString Email;
    QString JobTitle;
    QString Birth;
    QString Description;

    // The columns a run writes and a journal keeps.
    AccountValues Values() const;
    QString& Column(AccountColumn column);
    const QString& Column(AccountColumn column) const;
};

// What the user database holds when a run starts, read once inside the
// run's transaction: which logins exist, how each is spelled in users, which
// departments exist, and every account's state. Logins and department names
// are compared without regard to letter case, in every script.
class AccountSnapshot {
public:
    static QString CaseKey(const QString& text) { return text.toCaseFolded(); }
    // can_update holds the ASCII words "yes"/"no" in any letter case; NULL
    // is neither, so such an account is never blocked nor updated.
    static bool IsBlockable(const QString& canUpdate);
    static bool IsUpdatable(const QString& canUpdate);

    // Description is read only when the table has it (a workbook run does
    // not need the column); otherwise it stays NULL.
    void Read(UserDatabase& db, bool readDescription);
    void Clear();

    bool HasLogin(const QString& login) const { return logins_.contains(CaseKey(login)); }
    // The stored spellings of a login in users (the update names them, so
    // that the plain index serves it).
    QStringList Spellings(const QString& login) const;
    bool HasDepartment(const QString& department) const { return departments_.contains(CaseKey(department)); }

    // What Read finds, one row at a time (also for building a snapshot by
    // hand).
    void AddLoginRow(const QString& login);
    void AddAccountRow(SnapshotAccount account);
    void AddDepartmentRow(const QString& department);

    // A login and its account, or a department, this run created.
    void AddLogin(const QString& login);
    // Room for `count` more logins, so that a pass adding many grows its
    // tables once.
    void ReserveLogins(qsizetype count);
    void AddDepartment(const QString& department);

    const std::vector<SnapshotAccount>& Accounts() const { return *accounts_; }
    // The rows of users whose login is this one in any letter case, in
    // table order (an index into Accounts()).
    std::vector<qsizetype> RowsOf(const QString& login) const;
    // Accounts a run blocks before applying its source.
    qsizetype BlockableCount() const;

private:
    std::vector<SnapshotAccount>& ChangeableAccounts();
    void AddSpelling(const QString& key, const QString& login);

    QSet<QString> logins_;  // from login_pas
    // From users: a login's first spelling, and the rare others (the same
    // login in other letter cases), by case key.
    QHash<QString, QString> userSpelling_;
    QHash<QString, QStringList> otherSpellings_;
    QSet<QString> departments_;
    // Built on the first RowsOf, shared by copies like the accounts. Not a
    // QHash: Qt 6.4 inserts into one in a noexcept function, so that an
    // allocation failing there ends the process instead of the run.
    mutable std::shared_ptr<std::unordered_map<QString, std::vector<qsizetype>>> rowsByLogin_;
    // Shared by copies (each pass of a run starts from a copy and never
    // changes it); copied before a change.
    std::shared_ptr<std::vector<SnapshotAccount>> accounts_ = std::make_shared<std::vector<SnapshotAccount>>();
};
