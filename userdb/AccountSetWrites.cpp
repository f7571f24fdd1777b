#include "AccountSetWrites.h"

#include "ArrayParameters.h"
#include "UserDatabase.h"

namespace {

// The account columns a run writes from its record, after the login, in the
// order of the arrays.
enum RecordColumn : int { State, FullName, Department, Telephone, Email, JobTitle, Birth, Description };

int RecordColumns(const SynchroniserPolicy& policy)
{
    return policy.WritesDescription ? Description + 1 : Description;
}

QString InsertUsersSql(const SynchroniserPolicy& policy)
{
    const bool description = policy.WritesDescription;
    return QStringLiteral(
               "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Department\", \"Telephone\", "
               "\"Email\", \"JobTitle\", \"Birth\", can_update%1) "
               "SELECT v.a, v.l, 'OFFLINE', v.f, v.d, v.t, v.e, v.j, v.b, 'yes'%2 FROM %3 AS v(l, a, f, d, t, e, j, "
               "b%4)")
        .arg(description ? QStringLiteral(", \"Description\"") : QString(),
             description ? QStringLiteral(", v.x") : QString(), ArrayParameters::Unnest(1 + RecordColumns(policy)),
             description ? QStringLiteral(", x") : QString());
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
        UserDatabase::Statement insert(QStringLiteral("INSERT INTO \"Departments\" (\"Department\") SELECT * FROM %1")
                                           .arg(ArrayParameters::Unnest(1)),
                                       QStringLiteral("add the departments"));
        ArrayParameters rows(1);
        for (const qint32 record : records) {
            fill_(record, user_);
            rows.Append(0, user_.Department);
            SendWhenFull(insert, rows);
        }
        Send(insert, rows);
    }

    void Logins(const std::vector<Created>& created)
    {
        UserDatabase::Statement insert(
            QStringLiteral("INSERT INTO login_pas (\"Login\", \"password\") SELECT * FROM %1")
                .arg(ArrayParameters::Unnest(2)),
            QStringLiteral("create the logins"));
        ArrayParameters rows(2);
        for (const Created& account : created) {
            fill_(account.Record, user_);
            rows.Append(0, user_.Login);
            rows.Append(1, account.Password);
            if (rows.Rows() == RowsPerStatement)
                Execute(insert, rows);
        }
        Execute(insert, rows);
    }

    void Accounts(const std::vector<Created>& created)
    {
        UserDatabase::Statement insert(InsertUsersSql(policy_), QStringLiteral("create the accounts"));
        ArrayParameters rows(1 + RecordColumns(policy_));
        for (const Created& account : created) {
            fill_(account.Record, user_);
            AppendAccount(rows, user_.Login);
            SendWhenFull(insert, rows);
        }
        Send(insert, rows);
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
        sent_ += count;
        if (progress_ && count > 0)
            progress_(sent_, total_);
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
    sender.Accounts(created_);
    sender.Updates(updated_);
}
