/*
 * Holds an in-memory copy of the users, login_pas and Departments tables, looked up by CaseKey.
 * Read clears the snapshot, loads every users row with all ten columns, then the logins, then the
 * departments. The account rows live in a shared vector: ChangeableAccounts copies it before any
 * change while another holder shares it, and drops the login index that RowsOf builds on demand.
 * For each key, the first users spelling of a login is kept in userSpelling_, and any different
 * later spellings go to otherSpellings_.
 */
#include "AccountSnapshot.h"

#include "UserDatabase.h"

namespace {

// A null text never matches; the case is ignored, so "YES" and "Yes" both match "yes".
bool IsWord(const QString& text, QLatin1StringView word)
{
    return !text.isNull() && text.compare(word, Qt::CaseInsensitive) == 0;
}

// A snapshot row's field of a column, for a row and a const row alike.
template <typename Account>
auto& ColumnOf(Account& account, AccountColumn column)
{
    switch (column) {
    case AccountColumn::AccountState:
        return account.AccountState;
    case AccountColumn::FullName:
        return account.FullName;
    case AccountColumn::Department:
        return account.Department;
    case AccountColumn::Telephone:
        return account.Telephone;
    case AccountColumn::Email:
        return account.Email;
    case AccountColumn::JobTitle:
        return account.JobTitle;
    case AccountColumn::Birth:
        return account.Birth;
    case AccountColumn::Description:
        return account.Description;
    case AccountColumn::State:
        return account.State;
    case AccountColumn::CanUpdate:
        break;
    }
    return account.CanUpdate;
}

}  // namespace

// Any non-NULL text other than no, in any case, is blockable: "" and "maybe" count, while NULL and
// "No" do not.
bool AccountSnapshot::IsBlockable(const QString& canUpdate)
{
    return !canUpdate.isNull() && !IsWord(canUpdate, QLatin1StringView("no"));
}

// Only yes in any case: the same rule as UpdateSql's lower(can_update) = 'yes'.
bool AccountSnapshot::IsUpdatable(const QString& canUpdate)
{
    return IsWord(canUpdate, QLatin1StringView("yes"));
}

void AccountSnapshot::Read(UserDatabase& db, bool readDescription)
{
    Clear();
    // The few states and can_update words, each stored once.
    QSet<QString> words;
    // QSet::insert hands back the element already in the set for an equal text, and assigning it
    // shares that string's data, so repeated words are held once.
    const auto stored = [&words](QString& word) {
        if (!word.isNull())
            word = *words.insert(word);
    };
    QStringList columns{QStringLiteral("\"Login\"")};
    for (int i = 0; i < AccountColumnCount; ++i) {
        const auto column = static_cast<AccountColumn>(i);
        // Description is selected as a literal NULL when it is not read, so column i stays at row
        // index 1 + i either way.
        columns << (column == AccountColumn::Description && !readDescription
                        ? QStringLiteral("NULL")
                        : u'"' + AccountColumnName(column) + u'"');
    }
    db.ForEachRow(QStringLiteral("SELECT %1 FROM users").arg(columns.join(u", ")), QStringLiteral("read the accounts"),
                  [&](UserDatabase::Row& row) {
                      SnapshotAccount account;
                      account.Login = std::move(row[0]);
                      for (int i = 0; i < AccountColumnCount; ++i) {
                          const auto column = static_cast<AccountColumn>(i);
                          QString& value = account.Column(column);
                          value = std::move(row[1 + i]);
                          // Only these columns are interned, as their values repeat across many
                          // rows.
                          if (column == AccountColumn::AccountState || column == AccountColumn::State
                              || column == AccountColumn::CanUpdate || column == AccountColumn::Department)
                              stored(value);
                      }
                      AddAccountRow(std::move(account));
                  });
    // Read after the accounts, so that a login both tables hold is stored
    // once.
    db.ForEachRow(QStringLiteral("SELECT \"Login\" FROM login_pas"), QStringLiteral("read the logins"),
                  [this](UserDatabase::Row& row) { AddLoginRow(row[0]); });
    db.ForEachRow(QStringLiteral("SELECT \"Department\" FROM \"Departments\""), QStringLiteral("read the departments"),
                  [this](UserDatabase::Row& row) { AddDepartmentRow(row[0]); });
}

// Null logins are skipped. spelled.key() equals key, but it is the string the hash already holds,
// so the set shares it rather than keeping a second copy.
void AccountSnapshot::AddLoginRow(const QString& login)
{
    if (login.isNull())
        return;
    const QString key = CaseKey(login);
    const auto spelled = userSpelling_.constFind(key);
    logins_.insert(spelled == userSpelling_.cend() ? key : spelled.key());
}

// A row with a NULL login is still kept, but it gets no spelling.
void AccountSnapshot::AddAccountRow(SnapshotAccount account)
{
    if (!account.Login.isNull())
        AddSpelling(CaseKey(account.Login), account.Login);
    ChangeableAccounts().push_back(std::move(account));
}

// Every change to the vector goes through here: the login index is dropped, and a vector still
// shared with another holder is copied first.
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

// A new vector rather than clearing the old one, so any other holder of the old one keeps its
// rows.
void AccountSnapshot::Clear()
{
    rowsByLogin_.reset();
    logins_.clear();
    userSpelling_.clear();
    otherSpellings_.clear();
    departments_.clear();
    accounts_ = std::make_shared<std::vector<SnapshotAccount>>();
}

// Unlike AddLoginRow, this also records the spelling, so Spellings finds the login afterwards.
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

// The first spelling of a key stays first; each different later spelling is added once. "Ann",
// "ann", "ANN", "ann" give "Ann" first and others ["ann", "ANN"].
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

// The first spelling comes first in the list. A login known only from login_pas has no spelling
// here and gives an empty list.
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

// Counts every row, including rows with a NULL login.
qsizetype AccountSnapshot::BlockableCount() const
{
    qsizetype count = 0;
    for (const SnapshotAccount& account : *accounts_)
        count += IsBlockable(account.CanUpdate) ? 1 : 0;
    return count;
}

// The index is built on the first call after a change, leaves out rows with a NULL login, and
// returns a copy of the row numbers. A login with no row gives an empty vector.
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

QString& SnapshotAccount::Column(AccountColumn column)
{
    return ColumnOf(*this, column);
}

const QString& SnapshotAccount::Column(AccountColumn column) const
{
    return ColumnOf(*this, column);
}

// Copies all ten columns, including State and CanUpdate, which RecordValues leaves null.
AccountValues SnapshotAccount::Values() const
{
    AccountValues values;
    for (int i = 0; i < AccountColumnCount; ++i) {
        const auto column = static_cast<AccountColumn>(i);
        values[column] = Column(column);
    }
    return values;
}
