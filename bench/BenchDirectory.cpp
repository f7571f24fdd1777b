/*
 * Builds a private LDAP directory of generated members and times ldapsearch against it.
 * MemberRecord derives every field of member i from i alone. MemberLdif and StockMemberLdif write
 * that same record in two schemas, so a test can compare what a run maps with MemberRecord(i).
 * StartMemberDirectory writes the base, the container, the reader and the members into one LDIF
 * and starts slapd on it. TimeLdapsearch runs the client against that server, and Median and
 * Spread summarise the timings.
 */
#include "BenchDirectory.h"

#include "SlapdTestServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <stdexcept>

// One member's record as the run maps it from the entry that MemberLdif writes.
RecUser MemberRecord(int i)
{
    // Six digits with zero padding, for example i = 42 gives "000042". From i = 1,000,000 the
    // number grows to seven digits.
    const QString n = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
    RecUser user;
    ResetUserRecord(user);
    user.Login = QStringLiteral("m") + n;
    user.FirstName = QStringLiteral("Given") + n;
    user.LastName = QStringLiteral("Surname") + n;
    user.FullName = user.FirstName + u' ' + user.LastName;
    // Every tenth member (i = 9, 19, 29, ...) is blocked. MemberLdif gives exactly these members
    // userAccountControl 514 instead of 512.
    user.AccountState = i % 10 == 9 ? QStringLiteral("BLOCKED") : QStringLiteral("ACTIVE");
    // There are 120 departments, padded to three digits, so i = 125 gives "Department 005".
    user.Department = QStringLiteral("Department %1").arg(i % 120, 3, 10, QLatin1Char('0'));
    user.JobTitle = QStringLiteral("Job title %1").arg(i % 40);
    user.Description = QStringLiteral("Imported member ") + n;
    user.Office = QStringLiteral("Office %1").arg(i % 300);
    user.Email = user.Login + QStringLiteral("@example.test");
    // For i = 42 this gives year 50 + 42 = 92, month 1 + 42 % 12 = 7 and day 1 + 42 % 28 = 15, so
    // "1992-07-15". Days stop at 28, so every month is valid.
    user.Birth = QStringLiteral("19%1-%2-%3")
                     .arg(50 + i % 50)
                     .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                     .arg(1 + i % 28, 2, 10, QLatin1Char('0'));
    // Numbers are joined with ", " because MemberLdif splits on that separator. Multiples of 3
    // carry a third number.
    user.Telephone = QStringLiteral("+1 555 ") + n + QStringLiteral(", +1 556 ") + n;
    if (i % 3 == 0)
        user.Telephone += QStringLiteral(", +1 557 ") + n;
    return user;
}

QByteArray MemberLdif(int i)
{
    const RecUser user = MemberRecord(i);
    const QString n = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
    // The same padded n names both the DN and the cn.
    QString text = QStringLiteral(
                       "dn: CN=Member %1,CN=Users,DC=example,DC=test\nobjectClass: user\ncn: Member %1\n"
                       "objectCategory: user\nmemberOf: CN=VelmoraUsers,CN=Users,DC=example,DC=test\n")
                       .arg(n);
    text += QStringLiteral(
                "sAMAccountName: %1\ngivenName: %2\nsn: %3\ndisplayName: %4\nuserAccountControl: %5\n"
                "department: %6\ntitle: %7\ndescription: %8\nphysicalDeliveryOfficeName: %9\n")
                .arg(user.Login, user.FirstName, user.LastName, user.FullName,
                     i % 10 == 9 ? QStringLiteral("514") : QStringLiteral("512"), user.Department, user.JobTitle,
                     user.Description, user.Office);
    // The birth date travels in wWWHomePage.
    text += QStringLiteral("mail: %1\nwWWHomePage: %2\n").arg(user.Email, user.Birth);
    const QStringList phones = user.Telephone.split(QStringLiteral(", "));
    // split always returns at least one element, so phones[0] exists. The first number becomes
    // telephoneNumber and the rest become otherTelephone values.
    text += QStringLiteral("telephoneNumber: ") + phones[0] + u'\n';
    for (qsizetype p = 1; p < phones.size(); ++p)
        text += QStringLiteral("otherTelephone: ") + phones[p] + u'\n';
    // The blank line ends the entry, so entries can be concatenated one after another.
    return text.toUtf8() + '\n';
}

void StartMemberDirectory(SlapdTestServer& slapd, const QTemporaryDir& dir, int members)
{
    const QString ldifPath = dir.filePath(QStringLiteral("members.ldif"));
    {
        QFile ldif(ldifPath);
        if (!ldif.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the LDIF");
        // Parents come before their children: the base first, then CN=Users, then the reader. The
        // reader's password matches BenchReaderPassword.
        ldif.write(
            "dn: DC=example,DC=test\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
            "o: Example\n\ndn: CN=Users,DC=example,DC=test\nobjectClass: container\ncn: Users\n\n"
            "dn: CN=Directory Reader,CN=Users,DC=example,DC=test\nobjectClass: user\n"
            "cn: Directory Reader\nsn: Reader\nuserPassword: reader\n\n");
        for (int i = 0; i < members; ++i)
            ldif.write(MemberLdif(i));
    }
    slapd.Start(ldifPath);
}

QByteArray StockMemberLdif(int i)
{
    const RecUser user = MemberRecord(i);
    const QString n = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
    // Here the RDN is uid=login instead of CN=Member. A blocked member gets shadowExpire 1 instead
    // of 0, and only the first telephone is kept.
    return QStringLiteral(
               "dn: uid=%1,CN=Users,DC=example,DC=test\nobjectClass: inetOrgPerson\nobjectClass: shadowAccount\n"
               "uid: %1\ncn: %2\nsn: %3\ngivenName: %4\ndisplayName: %2\nshadowExpire: %5\n"
               "departmentNumber: %6\ntitle: %7\ndescription: %8\nroomNumber: %9\n")
               .arg(user.Login, user.FullName, user.LastName, user.FirstName,
                    i % 10 == 9 ? QStringLiteral("1") : QStringLiteral("0"), user.Department, user.JobTitle,
                    user.Description, user.Office)
               .toUtf8()
           + QStringLiteral("mail: %1\ntelephoneNumber: +1 555 %2\n\n").arg(user.Email, n).toUtf8();
}

double TimeLdapsearch(const QString& uri, const QByteArray& filter, const QList<QByteArray>& attributes,
                      const QString& output)
{
    // Simple bind as the reader, with paged results of 500 per page. noprompt stops ldapsearch
    // from waiting between pages. Attribute names follow the filter.
    QStringList arguments{QStringLiteral("-x"),
                          QStringLiteral("-LLL"),
                          QStringLiteral("-H"),
                          uri,
                          QStringLiteral("-D"),
                          SlapdTestServer::ReaderDn(),
                          QStringLiteral("-w"),
                          BenchReaderPassword,
                          QStringLiteral("-b"),
                          BenchBaseDn,
                          QStringLiteral("-E"),
                          QStringLiteral("pr=500/noprompt"),
                          QString::fromUtf8(filter)};
    for (const QByteArray& name : attributes)
        arguments << QString::fromUtf8(name);
    QProcess search;
    // An empty output path discards the entries into the null device.
    search.setStandardOutputFile(output.isEmpty() ? QProcess::nullDevice() : output);
    search.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    // The clock starts before the process does, so the time includes the client's startup and
    // bind.
    clock.start();
    search.start(QStringLiteral("ldapsearch"), arguments);
    // There is no timeout. A crash, a failure to start or a non-zero exit all throw.
    if (!search.waitForFinished(-1) || search.exitCode() != 0)
        throw std::runtime_error("ldapsearch failed");
    return clock.elapsed() / 1000.0;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper middle: {1, 2, 3, 4} gives 3. Samples::Median
    // averages the two middles instead.
    return values[values.size() / 2];
}

double Spread(const std::vector<double>& values)
{
    // One pass finds both ends. For example, {2.0, 5.5, 3.1} gives 5.5 - 2.0 = 3.5.
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *high - *low;
}
