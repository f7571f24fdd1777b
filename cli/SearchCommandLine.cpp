/*
 * Rebuilds a directory search as one ldapsearch command line, quoting each value taken from the
 * settings so the line pastes into a POSIX shell as it stands.
 */
#include "SearchCommandLine.h"

#include "DirectoryClient.h"
#include "DirectoryEntries.h"

#include <QRegularExpression>

QString ShellQuoted(const QString& text)
{
    // Words made only of these characters need no quoting; an empty text does not match and comes
    // out as ''.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9@%+=:,./_-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    // Each ' ends the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString LdapSearchCommandLine(const DirectorySearchRequest& search, const QString& caFile)
{
    QStringList words;
    // ldapsearch reads the CA bundle from its environment.
    if (!caFile.isEmpty())
        words << QStringLiteral("LDAPTLS_CACERT=") + ShellQuoted(caFile);
    words << QStringLiteral("ldapsearch");
    // -N stops ldapsearch from replacing the server's host name through reverse DNS.
    if (search.Kerberos)
        words << QStringLiteral("-Y") << QStringLiteral("GSSAPI") << QStringLiteral("-N");
    else
        words << QStringLiteral("-x");
    if (search.StartTls)
        words << QStringLiteral("-ZZ");
    words << QStringLiteral("-H") << ShellQuoted(search.ServerUri);
    // -W makes ldapsearch prompt for the password, which thus never appears on the line.
    if (!search.Kerberos && !search.Login.isEmpty())
        words << QStringLiteral("-D") << ShellQuoted(search.Login) << QStringLiteral("-W");
    if (search.GroupWalk) {
        // The first read of the walk: the group's own member values.
        words << QStringLiteral("-b") << ShellQuoted(search.BaseDN) << QStringLiteral("-s") << QStringLiteral("base")
              << QStringLiteral("-a") << QStringLiteral("always") << QStringLiteral("member")
              << QStringLiteral("uniqueMember");
        return words.join(u' ');
    }
    // pr=N/noprompt pages the search by DirectoryPageSize entries without pausing between pages.
    words << QStringLiteral("-b") << ShellQuoted(search.BaseDN) << QStringLiteral("-s") << QStringLiteral("sub")
          << QStringLiteral("-a") << QStringLiteral("always") << QStringLiteral("-E")
          << QStringLiteral("pr=%1/noprompt").arg(DirectoryPageSize) << ShellQuoted(QString::fromUtf8(search.Filter));
    for (const QByteArray& attribute : search.Attributes)
        words << QString::fromUtf8(attribute);
    return words.join(u' ');
}
