#include "AccountSnapshot.h"

#include "UserDatabase.h"

namespace {

bool IsWord(const QString& text, QLatin1StringView word)
{
    return !text.isNull() && text.compare(word, Qt::CaseInsensitive) == 0;
}

}  // namespace

bool AccountSnapshot::IsBlockable(const QString& canUpdate)
{
    return !canUpdate.isNull() && !IsWord(canUpdate, QLatin1StringView("no"));
}

bool AccountSnapshot::IsUpdatable(const QString& canUpdate)
{
    return IsWord(canUpdate, QLatin1StringView("yes"));
}

void AccountSnapshot::Read(UserDatabase& db)
{
    Clear();
    for (const UserDatabase::Row& row :
         db.ReadRows(QStringLiteral("SELECT \"Login\" FROM login_pas"), QStringLiteral("read the logins")))
        AddLoginRow(row[0]);
    auto users = db.ReadRows(QStringLiteral("SELECT \"Login\", \"FullName\", account_state, can_update FROM users"),
                             QStringLiteral("read the accounts"));
    accounts_.reserve(users.size());
    for (UserDatabase::Row& row : users)
        AddAccountRow({std::move(row[0]), std::move(row[1]), std::move(row[2]), std::move(row[3])});
    for (const UserDatabase::Row& row : db.ReadRows(QStringLiteral("SELECT \"Department\" FROM \"Departments\""),
                                                    QStringLiteral("read the departments")))
        AddDepartmentRow(row[0]);
}

void AccountSnapshot::AddLoginRow(const QString& login)
{
    if (!login.isNull())
        logins_.insert(CaseKey(login));
}

void AccountSnapshot::AddAccountRow(SnapshotAccount account)
{
    if (!account.Login.isNull()) {
        QStringList& spellings = userSpellings_[CaseKey(account.Login)];
        if (!spellings.contains(account.Login))
            spellings << account.Login;
    }
    accounts_.push_back(std::move(account));
}

void AccountSnapshot::AddDepartmentRow(const QString& department)
{
    if (!department.isNull())
        departments_.insert(CaseKey(department));
}

void AccountSnapshot::Clear()
{
    logins_.clear();
    userSpellings_.clear();
    departments_.clear();
    accounts_.clear();
}

void AccountSnapshot::AddLogin(const QString& login)
{
    const QString key = CaseKey(login);
    logins_.insert(key);
    QStringList& spellings = userSpellings_[key];
    if (!spellings.contains(login))
        spellings << login;
}

void AccountSnapshot::AddDepartment(const QString& department)
{
    departments_.insert(CaseKey(department));
}

qsizetype AccountSnapshot::BlockableCount() const
{
    qsizetype count = 0;
    for (const SnapshotAccount& account : accounts_)
        count += IsBlockable(account.CanUpdate) ? 1 : 0;
    return count;
}
