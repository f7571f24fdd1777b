#include "LoginPasswordMask.h"

#include "DatabaseUri.h"

#include <QRegularExpression>

namespace {

// COPY's context line quotes the whole line it refused, the login before
// the first tab; or the one value of the column it refused.
const QRegularExpression CopyLine(QStringLiteral(R"((COPY "?login_pas"?, line \d+: "[^\t\n]*)\t[^\n]*)"));
const QRegularExpression CopyValue(
    QStringLiteral(R"((COPY "?login_pas"?, line \d+, column "?password"?: ")[^\n]*)"));
const QRegularExpression FailingRow(QStringLiteral(R"(Failing row contains \([^\n]*\))"));
const QRegularExpression OfLoginTable(QStringLiteral(R"(relation "(\w+\.)?login_pas")"));

}  // namespace

QString MaskLoginPasswords(const QString& text)
{
    const QString mask = DatabaseUri::SecretMask();
    QString masked = text;
    masked.replace(CopyLine, QStringLiteral("\\1\t") + mask + u'"');
    masked.replace(CopyValue, QStringLiteral("\\1") + mask + u'"');
    if (masked.contains(OfLoginTable) || masked.contains(QLatin1String("COPY login_pas")))
        masked.replace(FailingRow, QStringLiteral("Failing row contains (%1)").arg(mask));
    return masked;
}
