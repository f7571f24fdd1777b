/*
 * Gathers a run's writes as record numbers, then Send replays them through a Sender that reads
 * each record's values through FillRecord only while sending. The order is: departments, login_pas
 * rows for created accounts, then for existing accounts, users rows for created accounts, and last
 * the array updates, so every insert comes before any update. Updates are kept once per stored
 * spelling, with the last record given for it. Progress counts departments, created accounts and
 * updated spellings.
 */
#include "AccountSetWrites.h"

#include "AccountSetUpdate.h"
#include "UserDatabase.h"

#include <algorithm>

namespace {

// Empty or missing texts go through TextOrEmpty, as in RecordValues, rather than being sent raw.
const QString& Text(const QString& value)
{
    return UserDatabase::TextOrEmpty(value);
}

}  // namespace

// Fills the arrays statement by statement and sends each when full.
class AccountSetWrites::Sender {
public:
    // user_ is one buffer reused for every record: each fill_ call overwrites it before its values
    // are read.
    Sender(UserDatabase& db, const SynchroniserPolicy& policy, const FillRecord& fill, const Progress& progress,
           qsizetype total)
        : db_(db),
          policy_(policy),
          row_(AccountRow::Of(policy)),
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
                // Login then password, the order of the column list above.
                values << Text(user_.Login) << account.Password;
            },
            false);
    }

    void Accounts(const std::vector<Created>& created)
    {
        Insert(QStringLiteral("users"), row_.CreatedColumns(), QStringLiteral("create the accounts"), created,
               [this](const Created& account, QStringList& values) {
                   fill_(account.Record, user_);
                   // CreatedBinding appends values in CreatedColumns order, the same list passed
                   // as the stream's columns.
                   row_.CreatedBinding(Text(user_.Login), row_.CreatedValues(user_, policy_), values);
               });
    }

    void Updates(const std::vector<Updated>& updated)
    {
        AccountSetUpdate update(db_, row_);
        for (const Updated& account : updated) {
            fill_(account.Record, user_);
            // Add returns 0 until a full statement goes out, so progress moves in steps of
            // RowsPerStatement, plus the last part at Finish.
            Counted(update.Add(account.Spelling, row_.RecordValues(user_, policy_)));
        }
        Counted(update.Finish());
    }

private:
    // New rows, a stream of at most RowsPerStatement rows at a time.
    template <typename Item, typename Row>
    void Insert(const QString& table, const QStringList& columns, const QString& purpose,
                const std::vector<Item>& items, const Row& row, bool counted = true)
    {
        const auto total = static_cast<qsizetype>(items.size());
        // For example, 25000 items go out as three streams of 10000, 10000 and 5000 rows.
        for (qsizetype first = 0; first < total; first += RowsPerStatement) {
            const qsizetype count = std::min(RowsPerStatement, total - first);
            // The callback's index counts from the start of this stream, so first is added to
            // reach the item.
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
        // Progress is reported only when rows went out, never for an empty step.
        if (progress_ && count > 0)
            progress_(sent_, total_);
    }

    UserDatabase& db_;
    const SynchroniserPolicy& policy_;
    // Held by value: the AccountSetUpdate in Updates keeps a reference to it, and this member
    // outlives that local.
    const AccountRow row_;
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

// A spelling seen before keeps its place but takes the later record, so its last update wins. For
// example, AddUpdated(5, {"Ann", "ann"}) then AddUpdated(9, {"ann"}) leaves "Ann" with record 5
// and "ann" with record 9.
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
    // loginRows_ is left out of the total because Logins sends without counting.
    const auto total = static_cast<qsizetype>(departments_.size() + created_.size() + updated_.size());
    Sender sender(db, policy, fill, progress, total);
    sender.Departments(departments_);
    sender.Logins(created_);
    sender.Logins(loginRows_);
    sender.Accounts(created_);
    sender.Updates(updated_);
}
