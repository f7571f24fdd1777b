#pragma once

#include <QString>

#include <array>
#include <cstdint>

// One person's account data on its way from a source (directory entry or
// workbook row) to the user database. Several fields are part of the record's
// declaration but carry nothing in these programs: the record keeps its
// declared layout (the Spare fields, emptied between records), so that its
// fields keep their declared order and numbers.
struct RecUser {
    std::int32_t Id = 0;
    QString SpareText1;
    std::uint32_t SpareWord = 0;  // opaque; never read or written here
    QString AccountState;         // "ACTIVE", "BLOCKED" or empty
    QString SpareText2;
    QString Login;
    QString Password;
    QString SpareText3;
    QString FirstName;
    QString LastName;
    QString SpareText4;
    QString FullName;
    QString Department;
    QString SpareText5;
    QString Telephone;
    QString Email;
    QString JobTitle;
    QString Birth;
    QString SpareText6;
    QString Office;
    QString Description;
    QString SpareText7;
    QString SpareText8;
    std::int32_t SpareNumber1 = 0;
    std::int32_t SpareNumber2 = 0;
    std::array<std::uint8_t, 12> TrailingBytes{};  // opaque; never read or written here
};

// Returns the record to its empty state between two source records.
// SpareWord and the trailing bytes keep their content; so do the buffers
// of texts the record alone holds (empty now), so that a record filled
// again and again allocates nothing once it has grown.
void ResetUserRecord(RecUser& user);
