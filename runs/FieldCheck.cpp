/*
 * Checks text for an embedded NUL character in two ways. RefuseNulCharacter guards one named field
 * by throwing VelmoraError. FindNulCharacter scans every source record and reports the first
 * offending record, together with the user database column its field is written to.
 */
#include "FieldCheck.h"

#include "VelmoraError.h"

void RefuseNulCharacter(const QString& fieldName, const QString& text)
{
    // QString keeps an explicit length, so a NUL is an ordinary character here and is found
    // anywhere in the text, not only at its end.
    if (text.contains(QChar(u'\0'))) {
        throw VelmoraError(QStringLiteral("The field \"%1\" holds a NUL character, which no server, database or "
                                          "file name can take. Correct it: nothing was sent or changed.")
                               .arg(fieldName));
    }
}

namespace {

// The user database column each source field is written to.
QString ColumnOf(SourceRecords::Field field)
{
    switch (field) {
    case SourceRecords::AccountState:
        return QStringLiteral("account_state");
    case SourceRecords::Login:
        return QStringLiteral("Login");
    case SourceRecords::FullName:
        return QStringLiteral("FullName");
    case SourceRecords::Department:
        return QStringLiteral("Department");
    case SourceRecords::Telephone:
        return QStringLiteral("Telephone");
    case SourceRecords::Email:
        return QStringLiteral("Email");
    case SourceRecords::JobTitle:
        return QStringLiteral("JobTitle");
    case SourceRecords::Birth:
        return QStringLiteral("Birth");
    case SourceRecords::Description:
        return QStringLiteral("Description");
    // Origin and FieldCount name no column and fall through to a null string.
    case SourceRecords::Origin:
    case SourceRecords::FieldCount:
        break;
    }
    return {};
}

}  // namespace

std::optional<NulCharacterField> FindNulCharacter(const SourceRecords& records)
{
    for (qsizetype record = 0; record < records.Count(); ++record) {
        // Fields are walked by enum value from 0 up to, but not including, Origin, so every
        // checked field must come before Origin in the enum. Records form the outer loop, so the
        // lowest record wins, and within it the lowest field.
        for (int field = 0; field < SourceRecords::Origin; ++field) {
            const auto which = static_cast<SourceRecords::Field>(field);
            if (records.Text(record, which).contains(QChar(u'\0')))
                return NulCharacterField{record, ColumnOf(which)};
        }
    }
    return std::nullopt;
}
