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
    // The few states and can_update words, each stored once.
    QSet<QString> words;
    const auto stored = [&words](QString& word) {
        if (!word.isNull())
            word = *words.insert(word);
    };
    db.ForEachRow(QStringLiteral("SELECT \"Login\", \"FullName\", account_state, can_update FROM users"),
                  QStringLiteral("read the accounts"), [&](UserDatabase::Row& row) {
                      stored(row[2]);
                      stored(row[3]);
                      AddAccountRow({std::move(row[0]), std::move(row[1]), std::move(row[2]), std::move(row[3])});
                  });
    // Read after the accounts, so that a login both tables hold is stored
    // once.
    db.ForEachRow(QStringLiteral("SELECT \"Login\" FROM login_pas"), QStringLiteral("read the logins"),
                  [this](UserDatabase::Row& row) { AddLoginRow(row[0]); });
    db.ForEachRow(QStringLiteral("SELECT \"Department\" FROM \"Departments\""), QStringLiteral("read the departments"),
                  [this](UserDatabase::Row& row) { AddDepartmentRow(row[0]); });
}

void AccountSnapshot::AddLoginRow(const QString& login)
{
    if (login.isNull())
        return;
    const QString key = CaseKey(login);
    const auto spelled = userSpelling_.constFind(key);
    logins_.insert(spelled == userSpelling_.cend() ? key : spelled.key());
}

void AccountSnapshot::AddAccountRow(SnapshotAccount account)
{
    if (!account.Login.isNull())
        AddSpelling(CaseKey(account.Login), account.Login);
    ChangeableAccounts().push_back(std::move(account));
}

std::vector<SnapshotAccount>& AccountSnapshot::ChangeableAccounts()
{
    if (accounts_.use_count() > 1)
        accounts_ = std::make_shared<std::vector<SnapshotAccount>>(*accounts_);
    return *accounts_;
}

void AccountSnapshot::AddDepartmentRow(const QString& department)
{
    if (!department.isNull())
        departments_.insert(CaseKey(department));
}

void AccountSnapshot::Clear()
{
    logins_.clear();
    userSpelling_.clear();
    otherSpellings_.clear();
    departments_.clear();
    accounts_ = std::make_shared<std::vector<SnapshotAccount>>();
}

void AccountSnapshot::AddLogin(const QString& login)
{
    const QString key = CaseKey(login);
    logins_.insert(key);
    AddSpelling(key, login);
}

void AccountSnapshot::AddSpelling(const QString& key, const QString& login)
{
    const auto first = userSpelling_.constFind(key);
    if (first == userSpelling_.cend()) {
        userSpelling_.insert(key, login);
        return;
    }
    if (*first == login)
        return;
    QStringList& others = otherSpellings_[key];
    if (!others.contains(login))
        others << login;
}

QStringList AccountSnapshot::Spellings(const QString& login) const
{
    const QString key = CaseKey(login);
    const auto first = userSpelling_.constFind(key);
    if (first == userSpelling_.cend())
        return {};
    return QStringList{*first} + otherSpellings_.value(key);
}

void AccountSnapshot::AddDepartment(const QString& department)
{
    departments_.insert(CaseKey(department));
}

qsizetype AccountSnapshot::BlockableCount() const
{
    qsizetype count = 0;
    for (const SnapshotAccount& account : *accounts_)
        count += IsBlockable(account.CanUpdate) ? 1 : 0;
    return count;
}
