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

void AccountSnapshot::Read(UserDatabase& db, bool readDescription)
{
    Clear();
    // The few states and can_update words, each stored once.
    QSet<QString> words;
    const auto stored = [&words](QString& word) {
        if (!word.isNull())
            word = *words.insert(word);
    };
    db.ForEachRow(QStringLiteral("SELECT \"Login\", \"FullName\", account_state, can_update, state, \"Department\", "
                                 "\"Telephone\", \"Email\", \"JobTitle\", \"Birth\", %1 FROM users")
                      .arg(readDescription ? QStringLiteral("\"Description\"") : QStringLiteral("NULL")),
                  QStringLiteral("read the accounts"), [&](UserDatabase::Row& row) {
                      for (int column : {2, 3, 4, 5})
                          stored(row[column]);
                      AddAccountRow({std::move(row[0]), std::move(row[1]), std::move(row[2]), std::move(row[3]),
                                     std::move(row[4]), std::move(row[5]), std::move(row[6]), std::move(row[7]),
                                     std::move(row[8]), std::move(row[9]), std::move(row[10])});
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
    rowsByLogin_.reset();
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
    rowsByLogin_.reset();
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

void AccountSnapshot::ReserveLogins(qsizetype count)
{
    logins_.reserve(logins_.size() + count);
    userSpelling_.reserve(userSpelling_.size() + count);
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

std::vector<qsizetype> AccountSnapshot::RowsOf(const QString& login) const
{
    if (!rowsByLogin_) {
        auto rows = std::make_shared<std::unordered_map<QString, std::vector<qsizetype>>>();
        const std::vector<SnapshotAccount>& accounts = *accounts_;
        rows->reserve(accounts.size());
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            if (!accounts[i].Login.isNull())
                (*rows)[CaseKey(accounts[i].Login)].push_back(static_cast<qsizetype>(i));
        }
        rowsByLogin_ = std::move(rows);
    }
    const auto found = rowsByLogin_->find(CaseKey(login));
    return found == rowsByLogin_->end() ? std::vector<qsizetype>() : found->second;
}

AccountValues SnapshotAccount::Values() const
{
    AccountValues values;
    values[AccountColumn::AccountState] = AccountState;
    values[AccountColumn::FullName] = FullName;
    values[AccountColumn::Department] = Department;
    values[AccountColumn::Telephone] = Telephone;
    values[AccountColumn::Email] = Email;
    values[AccountColumn::JobTitle] = JobTitle;
    values[AccountColumn::Birth] = Birth;
    values[AccountColumn::Description] = Description;
    values[AccountColumn::State] = State;
    values[AccountColumn::CanUpdate] = CanUpdate;
    return values;
}
