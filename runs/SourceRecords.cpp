/*
 * Stores each appended record's ten texts back to back in one slice of texts_, with the running
 * end offset of every field. Text finds a field between the previous field's end and its own.
 * Alongside, it counts passed-over records and keeps a reason per case-folded login for SkipOf.
 */
#include "SourceRecords.h"

#include "AccountSnapshot.h"

#include "VelmoraError.h"

#include <algorithm>
#include <cstring>
#include <limits>

SourceRecords::SourceRecords() = default;
SourceRecords::~SourceRecords() = default;
SourceRecords::SourceRecords(SourceRecords&&) noexcept = default;
SourceRecords& SourceRecords::operator=(SourceRecords&&) noexcept = default;

void SourceRecords::Append(const RecUser& user, const QString& origin)
{
    // The order must match the Field enum, because slot i fills ends[i]; Origin is last.
    const std::array<const QString*, FieldCount> fields{
        &user.AccountState, &user.Login,    &user.FullName, &user.Department,  &user.Telephone,
        &user.Email,        &user.JobTitle, &user.Birth,    &user.Description, &origin};
    std::size_t total = 0;
    for (const QString* text : fields)
        total += static_cast<std::size_t>(text->size());
    // The ends are 32-bit, so a larger total would wrap them. The check throws before anything is
    // reserved or appended.
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw VelmoraError(QStringLiteral("A source record is too large to keep."));
    Record record{};
    char16_t* out = texts_.Reserve(total, record.place);
    std::uint32_t end = 0;
    for (int i = 0; i < FieldCount; ++i) {
        const auto size = static_cast<std::uint32_t>(fields[i]->size());
        if (size > 0)
            std::memcpy(out + end, fields[i]->utf16(), size * sizeof(char16_t));
        end += size;
        // Example: AccountState "x" and Login "ab" give ends[0] = 1 and ends[1] = 3. An empty
        // field repeats the previous end.
        record.ends[i] = end;
    }
    records_.push_back(record);
}

QStringView SourceRecords::Text(qsizetype index, Field field) const
{
    const Record& record = records_[static_cast<std::size_t>(index)];
    // Login of that record: begin 1, length 3 - 1 = 2. The view refers into texts_ and does not
    // own its text.
    const std::uint32_t begin = field == 0 ? 0 : record.ends[field - 1];
    const char16_t* base = texts_.At(record.place);
    return QStringView(base + begin, static_cast<qsizetype>(record.ends[field] - begin));
}

void SourceRecords::Fill(qsizetype index, RecUser& user) const
{
    // Origin stays in the store only; it is never copied into the user.
    user.AccountState = Text(index, AccountState).toString();
    user.Login = Text(index, Login).toString();
    user.FullName = Text(index, FullName).toString();
    user.Department = Text(index, Department).toString();
    user.Telephone = Text(index, Telephone).toString();
    user.Email = Text(index, Email).toString();
    user.JobTitle = Text(index, JobTitle).toString();
    user.Birth = Text(index, Birth).toString();
    user.Description = Text(index, Description).toString();
}

void SourceRecords::Clear()
{
    texts_.Clear();
    records_.clear();
    records_.shrink_to_fit();
    skipped_ = 0;
    skips_.clear();
}

void SourceRecords::CountSkipped(const QString& login, const QString& why)
{
    ++skipped_;
    // Every skip is counted, but a reason is kept only for a non-empty login. A later skip of the
    // same login replaces its reason.
    if (!login.isEmpty())
        skips_.insert(AccountSnapshot::CaseKey(login), why);
}

QString SourceRecords::SkipOf(const QString& login) const
{
    return skips_.value(AccountSnapshot::CaseKey(login));
}
