#include "FieldCheck.h"

#include "VelmoraError.h"

void RefuseNulCharacter(const QString& fieldName, const QString& text)
{
    if (text.contains(QChar(u'\0'))) {
        throw VelmoraError(QStringLiteral("The field \"%1\" holds a NUL character, which no server, database or "
                                          "file name can take. Correct it: nothing was sent or changed.")
                               .arg(fieldName));
    }
}
