#pragma once

#include <QString>

// Refuses a field holding a NUL character before anything is sent or opened:
// the C libraries below would cut the text there, and a search base cut
// short with the filter whole finds other people. Raises VelmoraError
// naming the field (never its text: it may be the password).
void RefuseNulCharacter(const QString& fieldName, const QString& text);
