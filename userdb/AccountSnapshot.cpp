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
         db.ReadRows(QStringLiteral("SELECT \"Login\" FROM login_pas"), QStringLiteral("read the logins"))) {
        if (!row[0].isNull())
            logins_.insert(CaseKey(row[0]));
    }
    auto users = db.ReadRows(QStringLiteral("SELECT \"Login\", \"FullName\", account_state, can_update FROM users"),
                             QStringLiteral("read the accounts"));
    accounts_.reserve(users.size());
    for (UserDatabase::Row& row : users) {
        if (!row[0].isNull()) {
            QStringList& spellings = userSpellings_[CaseKey(row[0])];
            if (!spellings.contains(row[0]))
                spellings << row[0];
        }
        accounts_.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2]), std::move(row[3])});
    }
    for (const UserDatabase::Row& row : db.ReadRows(QStringLiteral("SELECT \"Department\" FROM \"Departments\""),
                                                    QStringLiteral("read the departments"))) {
        if (!row[0].isNull())
            departments_.insert(CaseKey(row[0]));
    }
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
