#include "AccountSetWrites.h"

#include "ArrayParameters.h"
#include "UserDatabase.h"

#include <algorithm>

namespace {

// The account columns a run writes from its record, after the login, in the
// order of the arrays.
enum RecordColumn : int { State, FullName, Department, Telephone, Email, JobTitle, Birth, Description };

int RecordColumns(const SynchroniserPolicy& policy)
{
    return policy.WritesDescription ? Description + 1 : Description;
}

const QString& Text(const QString& value)
{
    return UserDatabase::TextOrEmpty(value);
}

QString UpdateUsersSql(const SynchroniserPolicy& policy)
{
    const bool description = policy.WritesDescription;
    return QStringLiteral(
               "UPDATE users SET account_state = v.a, \"FullName\" = v.f, \"Department\" = v.d, \"Telephone\" = "
               "v.t, \"Email\" = v.e, \"JobTitle\" = v.j, \"Birth\" = v.b%1 FROM %2 AS v(l, a, f, d, t, e, j, b%3) "
               "WHERE users.\"Login\" = v.l AND lower(users.can_update) = 'yes'")
        .arg(description ? QStringLiteral(", \"Description\" = v.x") : QString(),
             ArrayParameters::Unnest(1 + RecordColumns(policy)), description ? QStringLiteral(", x") : QString());
}

}  // namespace

// Fills the arrays statement by statement and sends each when full.
class AccountSetWrites::Sender {
public:
    Sender(UserDatabase& db, const SynchroniserPolicy& policy, const FillRecord& fill, const Progress& progress,
           qsizetype total)
        : db_(db),
          policy_(policy),
          fill_(fill),
          progress_(progress),
          total_(total)
    {
    }

    void Departments(const std::vector<qint32>& records)
    {
        Insert(QStringLiteral("Departments"), {QStringLiteral("Department")}, QStringLiteral("add the departments"),
               records, [this](qint32 record, QStringList& values) {
                   fill_(record, user_);
                   values << Text(user_.Department);
               });
    }

    void Logins(const std::vector<Created>& created)
    {
        // Not counted: each created account counts once, with its row below.
        Insert(
            QStringLiteral("login_pas"), {QStringLiteral("Login"), QStringLiteral("password")},
            QStringLiteral("create the logins"), created,
            [this](const Created& account, QStringList& values) {
                fill_(account.Record, user_);
                values << Text(user_.Login) << account.Password;
            },
            false);
    }

    void Accounts(const std::vector<Created>& created)
    {
        Insert(QStringLiteral("users"), policy_.CreatedAccountColumns(), QStringLiteral("create the accounts"), created,
               [this](const Created& account, QStringList& values) {
                   fill_(account.Record, user_);
                   values << policy_.AccountStateOf(user_.AccountState) << Text(user_.Login)
                          << QStringLiteral("OFFLINE") << Text(user_.FullName) << Text(user_.Department)
                          << Text(user_.Telephone) << Text(user_.Email) << Text(user_.JobTitle) << Text(user_.Birth)
                          << QStringLiteral("yes");
                   if (policy_.WritesDescription)
                       values << Text(user_.Description);
               });
    }

    void Updates(const std::vector<Updated>& updated)
    {
        UserDatabase::Statement update(UpdateUsersSql(policy_), QStringLiteral("update the accounts"));
        ArrayParameters rows(1 + RecordColumns(policy_));
        for (const Updated& account : updated) {
            fill_(account.Record, user_);
            AppendAccount(rows, account.Spelling);
            SendWhenFull(update, rows);
        }
        Send(update, rows);
    }

private:
    void AppendAccount(ArrayParameters& rows, const QString& login)
    {
        rows.Append(0, login);
        rows.Append(1 + State, policy_.AccountStateOf(user_.AccountState));
        rows.Append(1 + FullName, user_.FullName);
        rows.Append(1 + Department, user_.Department);
        rows.Append(1 + Telephone, user_.Telephone);
        rows.Append(1 + Email, user_.Email);
        rows.Append(1 + JobTitle, user_.JobTitle);
        rows.Append(1 + Birth, user_.Birth);
        if (policy_.WritesDescription)
            rows.Append(1 + Description, user_.Description);
    }

    // New rows, a stream of at most RowsPerStatement rows at a time.
    template <typename Item, typename Row>
    void Insert(const QString& table, const QStringList& columns, const QString& purpose,
                const std::vector<Item>& items, const Row& row, bool counted = true)
    {
        const auto total = static_cast<qsizetype>(items.size());
        for (qsizetype first = 0; first < total; first += RowsPerStatement) {
            const qsizetype count = std::min(RowsPerStatement, total - first);
            db_.InsertRows(table, columns, purpose, count, [&](qsizetype i, QStringList& values) {
                row(items[static_cast<std::size_t>(first + i)], values);
            });
            if (counted)
                Counted(count);
        }
    }

    void Counted(qsizetype count)
    {
        sent_ += count;
        if (progress_ && count > 0)
            progress_(sent_, total_);
    }

    void SendWhenFull(UserDatabase::Statement& statement, ArrayParameters& rows)
    {
        if (rows.Rows() == RowsPerStatement)
            Send(statement, rows);
    }

    // Sends rows that count towards the progress.
    void Send(UserDatabase::Statement& statement, ArrayParameters& rows)
    {
        const qsizetype count = rows.Rows();
        Execute(statement, rows);
        Counted(count);
    }

    void Execute(UserDatabase::Statement& statement, ArrayParameters& rows)
    {
        if (rows.IsEmpty())
            return;
        db_.Execute(statement, rows.Values());
        rows.Clear();
    }

    UserDatabase& db_;
    const SynchroniserPolicy& policy_;
    const FillRecord& fill_;
    const Progress& progress_;
    const qsizetype total_;
    qsizetype sent_ = 0;
    RecUser user_;
};

void AccountSetWrites::AddDepartment(qint32 record)
{
    departments_.push_back(record);
}

void AccountSetWrites::AddCreated(qint32 record, const QString& password)
{
    created_.push_back({record, password});
}

void AccountSetWrites::AddLoginRow(qint32 record, const QString& password)
{
    loginRows_.push_back({record, password});
}

void AccountSetWrites::AddUpdated(qint32 record, const QStringList& spellings)
{
    for (const QString& spelling : spellings) {
        const auto found = updatedBySpelling_.constFind(spelling);
        if (found != updatedBySpelling_.cend()) {
            updated_[static_cast<std::size_t>(found.value())].Record = record;
            continue;
        }
        updatedBySpelling_.insert(spelling, static_cast<qsizetype>(updated_.size()));
        updated_.push_back({spelling, record});
    }
}

void AccountSetWrites::Send(UserDatabase& db, const SynchroniserPolicy& policy, const FillRecord& fill,
                            const Progress& progress) const
{
    const auto total = static_cast<qsizetype>(departments_.size() + created_.size() + updated_.size());
    Sender sender(db, policy, fill, progress, total);
    sender.Departments(departments_);
    sender.Logins(created_);
    sender.Logins(loginRows_);
    sender.Accounts(created_);
    sender.Updates(updated_);
}
