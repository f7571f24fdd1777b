/*
 * Builds the SQL text and the bound values for writing a users row, all from one column list. The
 * constructor fixes which of the first eight columns are written, with Description optional.
 * CreatedColumns and CreatedBinding walk the same CreatedOrder table, so the INSERT's names and
 * values line up position by position. RecordValues turns a source record into column values, and
 * CreatedValues adds the fixed State and CanUpdate of a new row. UpdateSql and SetUpdateSql set
 * only the written columns, and only on rows whose can_update is yes in any case.
 */
#include "AccountRow.h"

#include "ArrayParameters.h"
#include "UserDatabase.h"

#include <algorithm>
#include <array>
#include <optional>

namespace {

const QString LoginColumn = QStringLiteral("Login");
// A new row's state and can_update: set only through CreatedValues, and never in written_, so no
// update changes them.
const QString NewRowState = QStringLiteral("OFFLINE");
const QString NewRowCanUpdate = QStringLiteral("yes");

// A new row's columns in binding order; an empty slot is the login.
constexpr std::array<std::optional<AccountColumn>, 11> CreatedOrder{
    AccountColumn::AccountState, std::nullopt,           AccountColumn::State,   AccountColumn::FullName,
    AccountColumn::Department,   AccountColumn::Telephone, AccountColumn::Email, AccountColumn::JobTitle,
    AccountColumn::Birth,        AccountColumn::CanUpdate, AccountColumn::Description};

// Double quotes make PostgreSQL keep mixed-case names such as FullName as they are instead of
// folding them to lower case.
QString Quoted(const QString& name)
{
    return u'"' + name + u'"';
}

// One mark per bound value: a count of 3 gives "?, ?, ?", and 0 gives an empty text.
QString Placeholders(qsizetype count)
{
    QStringList marks;
    for (qsizetype i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(u", ");
}

}  // namespace

// Takes the first WrittenColumnCount enumerators, AccountState to Description, in enum order:
// eight columns with Description, seven without. State and CanUpdate lie past them and are never
// added.
AccountRow::AccountRow(bool writesDescription)
{
    for (int i = 0; i < WrittenColumnCount; ++i) {
        const auto column = static_cast<AccountColumn>(i);
        if (column != AccountColumn::Description || writesDescription)
            written_.push_back(column);
    }
}

// exactNames false makes the lookup ignore letter case, so a column named description also counts.
bool AccountRow::TableHasDescription(const QStringList& usersColumns, bool exactNames)
{
    return usersColumns.contains(AccountColumnName(AccountColumn::Description),
                                 exactNames ? Qt::CaseSensitive : Qt::CaseInsensitive);
}

// State and CanUpdate count as written so that CreatedColumns includes them, yet written_ lacks
// them, so UpdateSql and SetUpdateSql never set them.
bool AccountRow::Writes(AccountColumn column) const
{
    return column == AccountColumn::State || column == AccountColumn::CanUpdate
           || std::find(written_.cbegin(), written_.cend(), column) != written_.cend();
}

// With Description this gives eleven names, with Login second and Description last; without it,
// ten.
QStringList AccountRow::CreatedColumns() const
{
    QStringList columns;
    for (const std::optional<AccountColumn>& column : CreatedOrder) {
        if (!column)
            columns << LoginColumn;
        else if (Writes(*column))
            columns << AccountColumnName(*column);
    }
    return columns;
}

// State and CanUpdate are left null here, and so is Description when the row does not write it.
// AccountState comes from the policy's mapping rather than through TextOrEmpty.
AccountValues AccountRow::RecordValues(const RecUser& user, const SynchroniserPolicy& policy) const
{
    AccountValues values;
    const auto text = [&values](AccountColumn column, const QString& value) {
        values[column] = UserDatabase::TextOrEmpty(value);
    };
    values[AccountColumn::AccountState] = policy.AccountStateOf(user.AccountState);
    text(AccountColumn::FullName, user.FullName);
    text(AccountColumn::Department, user.Department);
    text(AccountColumn::Telephone, user.Telephone);
    text(AccountColumn::Email, user.Email);
    text(AccountColumn::JobTitle, user.JobTitle);
    text(AccountColumn::Birth, user.Birth);
    if (Writes(AccountColumn::Description))
        text(AccountColumn::Description, user.Description);
    return values;
}

AccountValues AccountRow::CreatedValues(const RecUser& user, const SynchroniserPolicy& policy) const
{
    AccountValues values = RecordValues(user, policy);
    values[AccountColumn::State] = NewRowState;
    values[AccountColumn::CanUpdate] = NewRowCanUpdate;
    return values;
}

// For example: INSERT INTO users ("account_state", "Login", "state", ...) VALUES (?, ?, ?, ...),
// with one mark per name.
QString AccountRow::InsertSql() const
{
    QStringList names;
    for (const QString& column : CreatedColumns())
        names << Quoted(column);
    return QStringLiteral("INSERT INTO users (%1) VALUES (%2)").arg(names.join(u", "), Placeholders(names.size()));
}

// Appends to binding without clearing it. It walks CreatedOrder exactly as CreatedColumns does, so
// each value lands on its column in InsertSql.
void AccountRow::CreatedBinding(const QString& login, const AccountValues& values, QStringList& binding) const
{
    for (const std::optional<AccountColumn>& column : CreatedOrder) {
        if (!column)
            binding << login;
        else if (Writes(*column))
            binding << values[*column];
    }
}

// Two spellings give "\"Login\" IN (?, ?)". The bound order is WrittenBinding's values first, then
// the spellings. Rows whose can_update is NULL or any word other than yes are left unchanged.
QString AccountRow::UpdateSql(int spellings) const
{
    QStringList sets;
    for (AccountColumn column : written_)
        sets << Quoted(AccountColumnName(column)) + QStringLiteral(" = ?");
    // The update names the stored spellings of the login (an index lookup)
    // rather than comparing without case in SQL, which no plain index serves.
    const QString login = spellings == 1 ? QStringLiteral("\"Login\" = ?")
                                         : QStringLiteral("\"Login\" IN (%1)").arg(Placeholders(spellings));
    return QStringLiteral("UPDATE users SET %1 WHERE %2 AND lower(can_update) = 'yes'").arg(sets.join(u", "), login);
}

void AccountRow::WrittenBinding(const AccountValues& values, QStringList& binding) const
{
    for (AccountColumn column : written_)
        binding << values[column];
}

// The arrays are named l for the login, then c0, c1, ... for each written column. Nine names with
// Description go to ArrayParameters::Unnest, so the statement expects that many arrays in that
// order. The login is matched exactly, not ignoring case.
QString AccountRow::SetUpdateSql() const
{
    QStringList sets;
    QStringList names{QStringLiteral("l")};
    for (std::size_t i = 0; i < written_.size(); ++i) {
        const QString name = QStringLiteral("c%1").arg(i);
        sets << QStringLiteral("%1 = v.%2").arg(Quoted(AccountColumnName(written_[i])), name);
        names << name;
    }
    return QStringLiteral("UPDATE users SET %1 FROM %2 AS v(%3) WHERE users.\"Login\" = v.l AND "
                          "lower(users.can_update) = 'yes'")
        .arg(sets.join(u", "), ArrayParameters::Unnest(static_cast<int>(names.size())), names.join(u", "));
}
