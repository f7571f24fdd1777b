#pragma once

#include "SourceRecords.h"

#include <QString>

#include <optional>

// Refuses a field holding a NUL character before anything is sent or opened:
// the C libraries below would cut the text there, and a search base cut
// short with the filter whole finds other people. Raises VelmoraError
// naming the field (never its text: it may be the password).
void RefuseNulCharacter(const QString& fieldName, const QString& text);

// A source value holding a NUL character: SQLite would store it while
// PostgreSQL refuses it, and the C libraries of the windows and the
// messenger would cut it short. The record and its user database column.
struct NulCharacterField {
    qsizetype Record = 0;
    QString Column;
};
// The first record field holding a NUL character, or nothing.
std::optional<NulCharacterField> FindNulCharacter(const SourceRecords& records);
