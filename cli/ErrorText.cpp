#include "ErrorText.h"

#include "VelmoraError.h"

#include <QRegularExpression>

QString MaskSecret(const QString& text, const QString& secret)
{
    QString masked = text;
    // A library may echo what it was given; the secret must not get out
    // that way either.
    if (!secret.isEmpty())
        masked.replace(secret, QStringLiteral("****"));
    return masked;
}

QString ErrorLineText(const QString& text, const QString& secret)
{
    static const QRegularExpression lineBreaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    QString line = MaskSecret(text, secret).trimmed();
    line.replace(lineBreaks, QStringLiteral(" "));
    if (!line.contains(QStringLiteral("nothing was changed"), Qt::CaseInsensitive)) {
        if (!line.isEmpty() && !line.endsWith(u'.') && !line.endsWith(u'!') && !line.endsWith(u'?'))
            line += u'.';
        line += QStringLiteral(" The user database was not changed.");
    }
    return line;
}
