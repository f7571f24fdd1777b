#include "SearchCommandLine.h"

#include "DirectoryClient.h"
#include "DirectoryEntries.h"

#include <QRegularExpression>

QString ShellQuoted(const QString& text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9@%+=:,./_-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString LdapSearchCommandLine(const DirectorySearchRequest& search, const QString& caFile)
{
    QStringList words;
    // ldapsearch reads the CA bundle from its environment.
    if (!caFile.isEmpty())
        words << QStringLiteral("LDAPTLS_CACERT=") + ShellQuoted(caFile);
    words << QStringLiteral("ldapsearch") << QStringLiteral("-x") << QStringLiteral("-H")
          << ShellQuoted(search.ServerUri);
    if (!search.Login.isEmpty())
        words << QStringLiteral("-D") << ShellQuoted(search.Login) << QStringLiteral("-W");
    words << QStringLiteral("-b") << ShellQuoted(search.BaseDN) << QStringLiteral("-s") << QStringLiteral("sub")
          << QStringLiteral("-a") << QStringLiteral("always") << QStringLiteral("-E")
          << QStringLiteral("pr=%1/noprompt").arg(DirectoryPageSize) << ShellQuoted(QString::fromUtf8(search.Filter));
    for (const char* attribute : RequestedAttributeNames)
        words << QLatin1String(attribute);
    return words.join(u' ');
}
