/*
 * Tests DirectoryClient end to end against two kinds of server. One is a real slapd, shared by
 * most tests and started once in initTestCase with a small size limit; other slapd instances are
 * started per test for TLS, IPv6, large and nested data. The other is the scripted peer, used for
 * replies slapd cannot produce, with its request log showing exactly what the client sent. The
 * helpers run the usual connect, bind, search and unbind sequence and turn entries into DNs or
 * mapped user records. Tests then compare those results, error texts and elapsed times.
 */
#include "DirectoryClient.h"
#include "DirectoryEntries.h"
#include "DirectoryUserRecords.h"
#include "GroupMembers.h"
#include "ScriptedLdapPeer.h"
#include "SlapdTestServer.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// The base DN of the slapd test data; the expected DNs below come back in the server's lower-case
// spelling.
const QString BaseDn = QStringLiteral("DC=example,DC=test");
// Copied once so tests can check that neither the name nor the password leaks into error texts.
const QString PeerLogin = ScriptedPeer::Login();
const QString PeerPassword = ScriptedPeer::Password();

// The client aimed at a scripted peer with the peer's own bind name.
void PointAtPeer(DirectoryClient& client, const QString& target)
{
    client.SetTargetHost(target);
    client.SetUserName(PeerLogin);
    client.SetPassword(PeerPassword);
}

// The DNs in the order the client stored them, decoded from UTF-8 so non-ASCII names compare as
// text.
QStringList Dns(const DirectoryEntries& entries)
{
    QStringList dns;
    for (qsizetype i = 0; i < entries.Count(); ++i)
        dns << QString::fromUtf8(entries.Entry(i).Dn);
    return dns;
}

// Resets the record before filling it, so the result depends only on this one entry.
RecUser Mapped(const DirectoryEntries& entries, qsizetype index)
{
    RecUser user;
    ResetUserRecord(user);
    FillUserRecord(entries.Entry(index), user);
    return user;
}

// Runs connect, bind and search; returns the error text, empty on success.
QString SearchFails(DirectoryClient& client, const QString& base, DirectoryEntries& entries)
{
    try {
        client.Connect();
        client.Bind();
        client.Search(base, DirectoryMembersFilter(base), entries);
        client.Unbind();
        return {};
    } catch (const VelmoraError& error) {
        return error.Message();
    }
}

}  // namespace

// Each private slot is one test case; the _data slots feed rows to the slot of the same name
// through QFETCH.
class TestDirectoryClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void FindsTheMembersOfTheGroupBeyondTheSizeLimit();
    void ReadsAGroupLargerThanOnePage();
    void BaseDnWithFilterCharactersFindsItsOwnGroup();
    void RefusedBindNamesServerAndReason();
    void AnonymousSearchIsAnError();
    void UnreachableServerFailsAtConnect();
    void ConnectsToAnIpv6Literal();
    void LdapsChecksTheServerCertificate();
    void SendsTheSpecifiedRequests();
    void WalkStopsRangesThatNeverEnd_data();
    void WalkStopsRangesThatNeverEnd();
    void HandlesWhatSlapdCannotSend_data();
    void HandlesWhatSlapdCannotSend();
    void BrokenSearchesFail_data();
    void BrokenSearchesFail();
    void SilentServerTimesOut_data();
    void SilentServerTimesOut();
    void SearchesThatWouldNeverEndAreStopped_data();
    void SearchesThatWouldNeverEndAreStopped();
    void NestedGroupsAreWalked();
    void WalkReadsMembersInRanges();
    void StartTlsChecksTheCertificate();

private:
    // Shared by every test that does not start its own server; it lives for the whole run.
    SlapdTestServer slapd_;
};

void TestDirectoryClient::initTestCase()
{
    // A size limit below the group's size: only a paged search gets it whole.
    SlapdTestServer::Settings settings;
    // The members group in this data has 8 user members, so any unpaged search stops after 3.
    settings.sizeLimit = 3;
    slapd_.Start(SlapdTestServer::MembersLdifPath(), settings);
}

void TestDirectoryClient::FindsTheMembersOfTheGroupBeyondTheSizeLimit()
{
    // The limit is real: an unpaged search stops with sizeLimitExceeded (4).
    QProcess unpaged;
    // Simple bind with the reader's credentials and the client's own members filter; the attribute
    // list "1.1" asks for no attributes, so only the limit can make it fail.
    unpaged.start(
        QStringLiteral("ldapsearch"),
        {QStringLiteral("-x"), QStringLiteral("-H"), slapd_.Uri(), QStringLiteral("-D"), SlapdTestServer::ReaderDn(),
         QStringLiteral("-w"), SlapdTestServer::ReaderPassword(), QStringLiteral("-b"), BaseDn,
         QString::fromUtf8(DirectoryMembersFilter(BaseDn)), QStringLiteral("1.1")});
    QVERIFY(unpaged.waitForFinished(30000));
    QCOMPARE(unpaged.exitCode(), 4);

    // Same server, same filter, but through the client, which pages the search.
    DirectoryClient client;
    client.SetTargetHost(slapd_.HostPort());
    client.SetUserName(SlapdTestServer::ReaderDn());
    client.SetPassword(SlapdTestServer::ReaderPassword());  // non-ASCII: must arrive as UTF-8
    DirectoryEntries entries;
    const QString error = SearchFails(client, BaseDn, entries);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Members of VelmoraUsers with objectCategory user, in the server's order;
    // no non-member, no contact, no group.
    QCOMPARE(Dns(entries), (QStringList{
                               "cn=Ann Lee,cn=Users,dc=example,dc=test",
                               "cn=Bob King,cn=Users,dc=example,dc=test",
                               "cn=Ivan Petrov,cn=Users,dc=example,dc=test",
                               "cn=Carol Nodept,cn=Users,dc=example,dc=test",
                               "cn=No Display,cn=Users,dc=example,dc=test",
                               "cn=No Login,cn=Users,dc=example,dc=test",
                               "cn=Frank Sales,cn=Users,dc=example,dc=test",
                               "cn=Tom Other,cn=Users,ou=Team (B)*,dc=example,dc=test",
                           }));

    // Index 0 is the first DN in the list above, so the order check also fixes which entry is
    // mapped here.
    const RecUser ann = Mapped(entries, 0);
    QCOMPARE(ann.Login, QStringLiteral("alee"));
    QCOMPARE(ann.FirstName, QStringLiteral("Ann"));
    QCOMPARE(ann.LastName, QStringLiteral("Lee"));
    QCOMPARE(ann.FullName, QStringLiteral("Ann Lee"));
    QCOMPARE(ann.AccountState, QStringLiteral("ACTIVE"));
    QCOMPARE(ann.Department, QStringLiteral("Sales"));
    QCOMPARE(ann.JobTitle, QStringLiteral("Sales Manager"));
    QCOMPARE(ann.Description, QStringLiteral("Key accounts"));
    QCOMPARE(ann.Office, QStringLiteral("Room 101"));
    QCOMPARE(ann.Email, QStringLiteral("ann.lee@example.test"));
    QCOMPARE(ann.Birth, QStringLiteral("1980-02-03"));  // sent as WWWHomePage
    // All telephone numbers of the entry are joined into one field with ", ".
    QCOMPARE(ann.Telephone, QStringLiteral("+1 555 0100, +1 555 0101, +1 555 0102"));

    const RecUser bob = Mapped(entries, 1);
    QCOMPARE(bob.AccountState, QStringLiteral("BLOCKED"));
    QCOMPARE(bob.Department, QStringLiteral("The Best Team"));
    // The expected value keeps the separator before the second number even though the first part
    // is empty.
    QCOMPARE(bob.Telephone, QStringLiteral(", +1 555 0200"));
    QCOMPARE(bob.Birth, QString());

    const RecUser ivan = Mapped(entries, 2);
    QCOMPARE(ivan.FullName, QStringLiteral("Иван Петров"));
    QCOMPARE(ivan.Department, QStringLiteral("Отдел продаж"));

    // Index 6 is the seventh DN in the list.
    QCOMPARE(Mapped(entries, 6).Telephone, QStringLiteral("+1 555 0300"));  // main number after the other
}

void TestDirectoryClient::ReadsAGroupLargerThanOnePage()
{
    QTemporaryDir dir;
    const QString ldifPath = dir.filePath(QStringLiteral("large.ldif"));
    {
        QFile ldif(ldifPath);
        QVERIFY(ldif.open(QIODevice::WriteOnly));
        ldif.write(
            "dn: DC=example,DC=test\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
            "o: Example\n\ndn: CN=Users,DC=example,DC=test\nobjectClass: container\ncn: Users\n\n");
        ldif.write(
            "dn: CN=Directory Reader,CN=Users,DC=example,DC=test\nobjectClass: user\n"
            "cn: Directory Reader\nsn: Reader\nuserPassword: reader\n\n");
        // Zero-padding to four digits gives distinct, sortable names: i = 7 becomes "User 0007"
        // and login "user0007", and the last is "user1233".
        for (int i = 0; i < 1234; ++i) {
            ldif.write(QStringLiteral("dn: CN=User %1,CN=Users,DC=example,DC=test\nobjectClass: user\n"
                                      "cn: User %1\nsn: %1\ndisplayName: User %1\nsAMAccountName: user%1\n"
                                      "objectCategory: user\n"
                                      "memberOf: CN=VelmoraUsers,CN=Users,DC=example,DC=test\n\n")
                           .arg(i, 4, 10, QLatin1Char('0'))
                           .toUtf8());
        }
    }
    // A separate server with default settings, so this test does not depend on the shared server's
    // size limit of 3.
    SlapdTestServer large;
    large.Start(ldifPath);  // pages of 500, 500 entries at most without paging

    DirectoryClient client;
    // A full URI here, where other tests pass host:port; both forms are accepted.
    client.SetTargetHost(large.Uri());
    client.SetUserName(SlapdTestServer::ReaderDn());
    // Matches the userPassword written into this LDIF, not the shared server's reader password.
    client.SetPassword(QStringLiteral("reader"));
    DirectoryEntries entries;
    // 1234 members need three pages of at most 500 (500, 500, 234), so the client must follow the
    // paging cookie twice.
    const QString error = SearchFails(client, BaseDn, entries);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(entries.Count(), 1234);
    // 1234 distinct logins show that no page was read twice and none was lost.
    QSet<QString> logins;
    for (qsizetype i = 0; i < entries.Count(); ++i)
        logins.insert(Mapped(entries, i).Login);
    QCOMPARE(logins.size(), 1234);
    QVERIFY(logins.contains(QStringLiteral("user0000")));
    QVERIFY(logins.contains(QStringLiteral("user1233")));
}

// The base DN ends up inside the memberOf value of the filter, so its "(", ")" and "*" must not
// change how the filter matches.
void TestDirectoryClient::BaseDnWithFilterCharactersFindsItsOwnGroup()
{
    DirectoryClient client;
    client.SetTargetHost(slapd_.HostPort());
    client.SetUserName(SlapdTestServer::ReaderDn());
    client.SetPassword(SlapdTestServer::ReaderPassword());
    DirectoryEntries entries;
    // Only the group under this organizational unit may match, so a single entry is expected.
    const QString error = SearchFails(client, QStringLiteral("OU=Team (B)*,DC=example,DC=test"), entries);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(Dns(entries), QStringList{"cn=Tina Team,cn=Users,ou=Team (B)*,dc=example,dc=test"});
}

void TestDirectoryClient::RefusedBindNamesServerAndReason()
{
    DirectoryClient client;
    client.SetTargetHost(slapd_.HostPort());
    client.SetUserName(SlapdTestServer::ReaderDn());
    const QString wrongPassword = QStringLiteral("wrong-Пароль-1");
    client.SetPassword(wrongPassword);
    // Connect sits outside the try, so a connect failure fails the test instead of passing as a
    // refused bind.
    client.Connect();
    try {
        client.Bind();
        QFAIL("the bind with a wrong password succeeded");
    } catch (const VelmoraError& error) {
        const QString text = error.Message();
        // The text must name the bind DN, the server URI and the LDAP result with its code.
        QVERIFY2(text.contains(QStringLiteral("refused the bind as \"%1\"").arg(SlapdTestServer::ReaderDn())),
                 qPrintable(text));
        QVERIFY2(text.contains(slapd_.Uri()), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Invalid credentials (49)")), qPrintable(text));
        // The wrong password must never appear in the message.
        QVERIFY(!text.contains(wrongPassword));
    }
}

void TestDirectoryClient::AnonymousSearchIsAnError()
{
    // No user name or password is set, so the client binds anonymously.
    DirectoryClient client;
    client.SetTargetHost(slapd_.HostPort());
    DirectoryEntries entries;
    const QString error = SearchFails(client, BaseDn, entries);
    // The failure is reported at the search step with the base and URI, so the anonymous bind
    // itself is not what fails.
    QVERIFY2(error.contains(QStringLiteral("The search for the members of VelmoraUsers under \"%1\" on %2 failed")
                                .arg(BaseDn, slapd_.Uri())),
             qPrintable(error));
}

void TestDirectoryClient::UnreachableServerFailsAtConnect()
{
    const int port = FreeLoopbackPort();  // nothing listens there
    DirectoryClient client;
    client.SetTargetHost(QStringLiteral("127.0.0.1:%1").arg(port));
    client.SetUserName(SlapdTestServer::ReaderDn());
    client.SetPassword(SlapdTestServer::ReaderPassword());
    DirectoryEntries entries;
    const QString error = SearchFails(client, BaseDn, entries);
    QVERIFY2(error.startsWith(QStringLiteral("Cannot connect to the directory server ldap://127.0.0.1:%1").arg(port)),
             qPrintable(error));
    // The error carries the LDAP library's own reason after the client's text.
    QVERIFY2(error.contains(QStringLiteral("Can't contact LDAP server")), qPrintable(error));
}

void TestDirectoryClient::ConnectsToAnIpv6Literal()
{
    {
        // Port 0 lets the system pick any free port; the probe only checks that ::1 can be bound.
        // Its scope closes it before slapd starts.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("this machine has no IPv6 loopback address");
    }
    SlapdTestServer::Settings settings;
    settings.listenIpv6 = true;
    SlapdTestServer both;
    both.Start(SlapdTestServer::MembersLdifPath(), settings);
    // A bracketed host:port and a full URL with a trailing slash must reduce to the same server
    // URI.
    for (const QString& server : {QStringLiteral("[::1]:%1"), QStringLiteral("ldap://[::1]:%1/")}) {
        DirectoryClient client;
        client.SetTargetHost(server.arg(both.Port()));
        QCOMPARE(client.ServerUri(), QStringLiteral("ldap://[::1]:%1").arg(both.Port()));
        client.SetUserName(SlapdTestServer::ReaderDn());
        client.SetPassword(SlapdTestServer::ReaderPassword());
        DirectoryEntries entries;
        const QString error = SearchFails(client, BaseDn, entries);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(entries.Count(), 8);
    }
}

void TestDirectoryClient::LdapsChecksTheServerCertificate()
{
    QTemporaryDir dir;
    const QString certificate = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    // A self-signed certificate valid for two days, its key written unencrypted, with the loopback
    // IP as subject alternative name so the host check can pass when the certificate is trusted.
    RunToEnd(QStringLiteral("openssl"),
             {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
              QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate,
              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
              QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    SlapdTestServer::Settings settings;
    settings.tlsCertificateFile = certificate;
    settings.tlsKeyFile = key;
    SlapdTestServer tls;
    tls.Start(SlapdTestServer::MembersLdifPath(), settings);
    const QString server = QStringLiteral("ldaps://127.0.0.1:%1").arg(tls.Port());

    // A self-signed certificate is not in the system's trust store.
    {
        DirectoryClient client;
        client.SetTargetHost(server);
        client.SetUserName(SlapdTestServer::ReaderDn());
        client.SetPassword(SlapdTestServer::ReaderPassword());
        DirectoryEntries entries;
        const QString error = SearchFails(client, BaseDn, entries);
        QVERIFY2(error.startsWith(QStringLiteral("Cannot connect to the directory server %1").arg(server)),
                 qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("the server's TLS certificate was refused")), qPrintable(error));
        // The message names the CA bundle path the client checked against, so the user knows which
        // trust store refused it.
        QVERIFY2(error.contains(QStringLiteral("/etc/ssl/certs/ca-certificates.crt")), qPrintable(error));
    }
    // Trusted, the same server answers over TLS.
    {
        DirectoryClient client;
        client.SetTargetHost(server);
        // The self-signed certificate itself serves as the trusted CA file.
        client.SetTrustedCertificatesFile(certificate);
        client.SetUserName(SlapdTestServer::ReaderDn());
        client.SetPassword(SlapdTestServer::ReaderPassword());
        DirectoryEntries entries;
        const QString error = SearchFails(client, BaseDn, entries);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(entries.Count(), 8);
    }
    // Nothing listening is told apart from a refused certificate.
    {
        DirectoryClient client;
        // No credentials are set here: the failure must come from the connect, before any bind.
        client.SetTargetHost(QStringLiteral("ldaps://127.0.0.1:%1").arg(FreeLoopbackPort()));
        DirectoryEntries entries;
        const QString error = SearchFails(client, BaseDn, entries);
        QVERIFY2(error.contains(QStringLiteral("Can't contact LDAP server")), qPrintable(error));
        QVERIFY2(!error.contains(QStringLiteral("certificate")), qPrintable(error));
    }
    // Plain LDAP to the TLS port fails rather than sending the password.
    {
        DirectoryClient client;
        client.SetTargetHost(tls.HostPort());
        client.SetUserName(SlapdTestServer::ReaderDn());
        client.SetPassword(SlapdTestServer::ReaderPassword());
        // The TLS port never answers a plain LDAP request, so a 2 second timeout keeps the failure
        // short.
        client.SetTimeout(2000);
        DirectoryEntries entries;
        QVERIFY(!SearchFails(client, BaseDn, entries).isEmpty());
    }
}

// The run's sequence: bind, the rootDSE read that tells the kind, the one
// search for the members, unbind.
void TestDirectoryClient::SendsTheSpecifiedRequests()
{
    ScriptedPeer peer;
    peer.Start(QStringLiteral("entries"));
    DirectoryClient client;
    PointAtPeer(client, peer.Server());
    client.SetTimeout(5000);
    DirectoryEntries entries;
    const QString base = QStringLiteral("DC=peer,DC=test");
    // Filled by ReadRootDse between bind and search, and checked only after the peer has stopped.
    RootDseFacts facts;
    QString error;
    try {
        client.Connect();
        client.Bind();
        facts = client.ReadRootDse();
        client.Search(base, DirectoryMembersFilter(base), entries);
        client.Unbind();
    } catch (const VelmoraError& e) {
        error = e.Message();
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));                // the peer checked name and password as UTF-8
    QTRY_COMPARE_WITH_TIMEOUT(peer.Requests().size(), 4, 5000);  // the unbind arrives after the client returns
    // Stopping the peer first means the log no longer changes while it is read below.
    peer.Stop();
    QVERIFY(facts.Read);
    QVERIFY(facts.ActiveDirectoryCapability);
    // The capability seen in the rootDSE is enough for the client to detect Active Directory.
    QCOMPARE(DetectedDirectoryKind(facts), DirectoryKind::Ad);

    const QList<QJsonObject> requests = peer.Requests();
    const QJsonObject bind = requests[0];
    QCOMPARE(bind["op"].toString(), QStringLiteral("bind"));
    QCOMPARE(bind["version"].toInt(), 3);
    QCOMPARE(bind["name"].toString(), PeerLogin);
    QCOMPARE(bind["auth_tag"].toInt(), 0x80);  // simple

    const QJsonObject rootDse = requests[1];
    QCOMPARE(rootDse["op"].toString(), QStringLiteral("search"));
    // An empty base with base scope reads the rootDSE.
    QCOMPARE(rootDse["base"].toString(), QString());
    QCOMPARE(rootDse["scope"].toInt(), 0);  // the entry itself
    // Exactly these attributes, in this order, are asked for in the rootDSE read.
    QCOMPARE(rootDse["attributes"].toArray(), (QJsonArray{"supportedCapabilities", "vendorName", "vendorVersion",
                                                          "objectClass", "subschemaSubentry"}));
    // The rootDSE read goes without the paging control.
    QVERIFY(rootDse["controls"].toArray().isEmpty());

    const QJsonObject search = requests[2];
    QCOMPARE(search["op"].toString(), QStringLiteral("search"));
    QCOMPARE(search["base"].toString(), base);
    QCOMPARE(search["scope"].toInt(), 2);  // whole subtree
    QCOMPARE(search["deref"].toInt(), 3);  // always
    QCOMPARE(search["sizeLimit"].toInt(), 0);
    QCOMPARE(search["timeLimit"].toInt(), 0);
    QCOMPARE(search["typesOnly"].toBool(), false);
    // The peer logs the filter as a tree: an "and" of two equality tests, each logged as
    // [attribute, value].
    const QJsonArray filter = search["filter"].toObject()["and"].toArray();
    QCOMPARE(filter.size(), 2);
    QCOMPARE(filter[0].toObject()["eq"].toArray(), (QJsonArray{"objectCategory", "user"}));
    QCOMPARE(filter[1].toObject()["eq"].toArray(),
             (QJsonArray{"memberOf", "CN=VelmoraUsers,CN=Users,DC=peer,DC=test"}));
    // Only these attributes are requested, in this order; they are what FillUserRecord maps.
    QCOMPARE(search["attributes"].toArray(),
             (QJsonArray{"sAMAccountName", "givenName", "sn", "displayName", "userAccountControl", "department",
                         "title", "description", "physicalDeliveryOfficeName", "mail", "wWWHomePage", "telephoneNumber",
                         "otherTelephone", "accountExpires"}));
    const QJsonArray controls = search["controls"].toArray();
    QCOMPARE(controls.size(), 1);
    // The Simple Paged Results control, sent non-critical with pages of 500 and an empty cookie on
    // the first page.
    QCOMPARE(controls[0].toObject()["oid"].toString(), QStringLiteral("1.2.840.113556.1.4.319"));
    QCOMPARE(controls[0].toObject()["critical"].toBool(), false);
    QCOMPARE(controls[0].toObject()["size"].toInt(), 500);
    QCOMPARE(controls[0].toObject()["cookie"].toString(), QString());

    QCOMPARE(requests[3]["op"].toString(), QStringLiteral("unbind"));

    // A server that ignores the paging control answers at once; names come
    // in other letter case, one attribute without values.
    QCOMPARE(entries.Count(), 2);
    const RecUser first = Mapped(entries, 0);
    QCOMPARE(first.Login, QStringLiteral("case1"));
    QCOMPARE(first.FullName, QStringLiteral("Case One"));
    // Two telephone values joined with ", ", as for the slapd entries.
    QCOMPARE(first.Telephone, QStringLiteral("100, 333"));
    QCOMPARE(first.AccountState, QStringLiteral("BLOCKED"));
    QCOMPARE(first.Department, QStringLiteral("A quoted one"));
    QCOMPARE(first.Birth, QStringLiteral("01.01.1970"));
    QCOMPARE(first.Email, QString());
    QCOMPARE(Mapped(entries, 1).FullName, QStringLiteral("Иван Второй"));
}

void TestDirectoryClient::HandlesWhatSlapdCannotSend_data()
{
    // The peer scenario to start, and the referral URLs the client must have collected from it.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("referrals");
    // The peer interleaves replies carrying other message IDs; they must not end up among the
    // entries.
    QTest::newRow("messages with other IDs are skipped") << "other-id" << QStringList();
    // Search result references are stored in the order received and never become entries.
    QTest::newRow("references are collected, not entries")
        << "references"
        << QStringList{"ldap://dc2.peer.test/DC=other,DC=peer,DC=test", "ldap://dc3.peer.test/DC=a,DC=peer,DC=test",
                       "ldap://dc4.peer.test/DC=a,DC=peer,DC=test",
                       "ldap://peer.test/DC=DomainDnsZones,DC=peer,DC=test"};
}

void TestDirectoryClient::HandlesWhatSlapdCannotSend()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, referrals);
    ScriptedPeer peer;
    peer.Start(scenario);
    DirectoryClient client;
    PointAtPeer(client, peer.Server());
    client.SetTimeout(5000);
    DirectoryEntries entries;
    const QString error = SearchFails(client, QStringLiteral("DC=peer,DC=test"), entries);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Both scenarios carry the same two entries, so only the referral lists tell them apart.
    QCOMPARE(Dns(entries), (QStringList{"CN=Case One,DC=peer,DC=test", "CN=Case Two,DC=peer,DC=test"}));
    QCOMPARE(client.Referrals(), referrals);
}

void TestDirectoryClient::BrokenSearchesFail_data()
{
    QTest::addColumn<QString>("scenario");
    // The step names the request that failed; the reason is the server's or the library's cause,
    // and both must appear in the message.
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("reason");
    QTest::newRow("bind refused") << "bind-refused"
                                  << "refused the bind as"
                                  << "data 52e";
    QTest::newRow("connection dropped mid-search") << "drop"
                                                   << "The search for the members of VelmoraUsers"
                                                   << "connection to the server failed or was closed";
    QTest::newRow("search ends with an error") << "result-error"
                                               << "The search for the members of VelmoraUsers"
                                               << "Size limit exceeded";
}

void TestDirectoryClient::BrokenSearchesFail()
{
    QFETCH(QString, scenario);
    QFETCH(QString, step);
    QFETCH(QString, reason);
    ScriptedPeer peer;
    peer.Start(scenario);
    DirectoryClient client;
    PointAtPeer(client, peer.Server());
    client.SetTimeout(5000);
    DirectoryEntries entries;
    const QString error = SearchFails(client, QStringLiteral("DC=peer,DC=test"), entries);
    QVERIFY2(error.contains(step), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // No failing step may put the password into the error text.
    QVERIFY(!error.contains(PeerPassword));
}

void TestDirectoryClient::SilentServerTimesOut_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("reason");
    const QString noAnswer = QStringLiteral("did not answer within 0.7 seconds");
    QTest::newRow("bind never answered") << "silent-bind"
                                         << ""
                                         << "The bind as" << noAnswer;
    QTest::newRow("search never answered") << "silent-search"
                                           << ""
                                           << "The search for the members of VelmoraUsers" << noAnswer;
    // The first entry arrives, then nothing: the wait is for each reply, not for the whole search.
    QTest::newRow("search stalls after an entry") << "stall"
                                                  << ""
                                                  << "The search for the members of VelmoraUsers" << noAnswer;
    QTest::newRow("TLS handshake never answered") << "mute"
                                                  << "ldaps://"
                                                  << "Cannot connect to the directory server"
                                                  << "did not complete the TLS handshake within 0.7 seconds";
}

void TestDirectoryClient::SilentServerTimesOut()
{
    QFETCH(QString, scenario);
    QFETCH(QString, scheme);
    QFETCH(QString, step);
    QFETCH(QString, reason);
    ScriptedPeer peer;
    peer.Start(scenario);
    DirectoryClient client;
    PointAtPeer(client, scheme + peer.Server());
    // 700 ms, which the messages give as "0.7 seconds".
    client.SetTimeout(700);
    DirectoryEntries entries;
    QElapsedTimer clock;
    clock.start();
    const QString error = SearchFails(client, QStringLiteral("DC=peer,DC=test"), entries);
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(error.contains(step), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // At least 600 ms shows the client waited about its timeout and did not give up early; under 5
    // s shows it did not hang.
    QVERIFY2(elapsed >= 600 && elapsed < 5000, qPrintable(QString::number(elapsed)));
}

void TestDirectoryClient::SearchesThatWouldNeverEndAreStopped_data()
{
    QTest::addColumn<QString>("scenario");
    // The member limit set on the client; only the last row stops by count, with the limit named
    // in its reason.
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("reason");
    // The first two rows expect a stop because the paging loop detects a repeat, not because of
    // any entry count.
    QTest::newRow("the same cookie on every page")
        << "repeating-cookie" << qint64(0) << "paged-results cookie it had sent before";
    QTest::newRow("pages of entries already sent")
        << "same-page" << qint64(0) << "a page holding only entries it had already sent";
    QTest::newRow("entries without end") << "endless" << qint64(5000) << "more than 5000 entries";
}

void TestDirectoryClient::SearchesThatWouldNeverEndAreStopped()
{
    QFETCH(QString, scenario);
    QFETCH(qint64, limit);
    QFETCH(QString, reason);
    ScriptedPeer peer;
    peer.Start(scenario);
    DirectoryClient client;
    PointAtPeer(client, peer.Server());
    client.SetTimeout(5000);
    client.SetMemberLimit(limit);
    DirectoryEntries entries;
    QElapsedTimer clock;
    clock.start();
    const QString error = SearchFails(client, QStringLiteral("DC=peer,DC=test"), entries);
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("ldap://") + peer.Server()), qPrintable(error));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // At most the limit is kept, or 4 when it is lower: with 0 up to 4 entries may remain, with
    // 5000 no more than 5000.
    QVERIFY(entries.Count() <= std::max<qint64>(limit, 4));
}

// Direct membership through memberOf finds Ann alone; the walk finds the
// people of the nested groups too, each once, past a cycle, a printer and
// a member that names nothing, whatever the spelling of the member DNs.
void TestDirectoryClient::NestedGroupsAreWalked()
{
    SlapdTestServer nested;
    nested.Start(QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/directory/nested.ldif"));
    const QString group = QStringLiteral("CN=Access,OU=Groups,DC=example,DC=test");
    DirectoryClient client;
    client.SetTargetHost(nested.HostPort());
    client.SetUserName(SlapdTestServer::ReaderDn());
    client.SetPassword(SlapdTestServer::ReaderPassword());
    client.Connect();
    client.Bind();
    // This slapd does not claim Active Directory, so the walk below cannot rely on AD-only
    // behaviour.
    QVERIFY(!client.ServerIsActiveDirectory());

    DirectoryEntries direct;
    // A plain search on direct memberOf is the baseline the walk must go beyond.
    client.Search(BaseDn, DirectoryGroupFilter(group), direct);
    QCOMPARE(direct.Count(), 1);
    QCOMPARE(Mapped(direct, 0).Login, QStringLiteral("alee"));

    // In batches under the base that holds everyone; the people outside a
    // base and under one the server does not hold are read by DN.
    for (const QString& base :
         {BaseDn, QStringLiteral("OU=Groups,DC=example,DC=test"), QStringLiteral("OU=Nowhere,DC=example,DC=test")}) {
        DirectoryEntries walked;
        WalkGroupMembers(client, group, base, walked);
        QStringList logins;
        for (qsizetype i = 0; i < walked.Count(); ++i)
            logins << Mapped(walked, i).Login;
        // Sorted because the test does not fix the order in which the walk meets people.
        logins.sort();
        QCOMPARE(logins, (QStringList{"alee", "bode", "cpark"}));
    }

    // The member limit counts what the walk meets.
    client.SetMemberLimit(3);
    DirectoryEntries limited;
    try {
        // The walk meets more than the three people (groups, a printer, a dangling member), so a
        // limit of 3 is passed.
        WalkGroupMembers(client, group, BaseDn, limited);
        QFAIL("the walk passed the member limit");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(QStringLiteral("more than 3 entries")), qPrintable(error.Message()));
    }
    // The caught error leaves the connection usable, so the unbind still runs.
    client.Unbind();
}

// A server whose ranges never end is stopped as the values arrive: one that
// sends the same range again at once, one that sends new values for ever at
// the member limit; the error names the server and the group.
void TestDirectoryClient::WalkStopsRangesThatNeverEnd_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a range sent again") << "ranged-repeat" << "a range it had sent before or one that does not advance";
    QTest::newRow("new ranges without end") << "ranged-endless" << "more than 50 entries";
}

void TestDirectoryClient::WalkStopsRangesThatNeverEnd()
{
    QFETCH(QString, scenario);
    QFETCH(QString, reason);
    ScriptedPeer peer;
    peer.Start(scenario);
    DirectoryClient client;
    PointAtPeer(client, peer.Server());
    client.SetTimeout(5000);
    // 50 is the count named in the reason of the "new ranges without end" row.
    client.SetMemberLimit(50);
    client.Connect();
    client.Bind();
    DirectoryEntries walked;
    QString error;
    try {
        WalkGroupMembers(client, QStringLiteral("CN=Big,DC=peer,DC=test"), QStringLiteral("DC=peer,DC=test"), walked);
    } catch (const VelmoraError& e) {
        error = e.Message();
    }
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("CN=Big,DC=peer,DC=test")), qPrintable(error));
    // The error names the server by the same URI the client reports.
    QVERIFY2(error.contains(client.ServerUri()), qPrintable(error));
    QCOMPARE(walked.Count(), 0);  // nobody was read: the values never ended
    // Ranges asked before the stop: a few, never the thousands an unbounded walk sends.
    QVERIFY2(peer.Requests().size() < 40, qPrintable(QString::number(peer.Requests().size())));
}

// Active Directory sends a large group's member values in ranges: each is
// asked for until the one that ends in "*".
void TestDirectoryClient::WalkReadsMembersInRanges()
{
    ScriptedPeer peer;
    peer.Start(QStringLiteral("ranged"));
    DirectoryClient client;
    PointAtPeer(client, peer.Server());
    client.SetTimeout(5000);
    client.Connect();
    client.Bind();
    DirectoryEntries walked;
    WalkGroupMembers(client, QStringLiteral("CN=Big,DC=peer,DC=test"), QStringLiteral("DC=peer,DC=test"), walked);
    QStringList logins;
    for (qsizetype i = 0; i < walked.Count(); ++i)
        logins << Mapped(walked, i).Login;
    QCOMPARE(logins, (QStringList{"r0", "r1", "r2", "r3", "r4"}));
    client.Unbind();
    QStringList ranges;
    // Only requests read on the group's own DN are kept, and of each only the first attribute
    // asked for.
    for (const QJsonObject& request : peer.Requests()) {
        if (request["base"].toString() == QLatin1String("CN=Big,DC=peer,DC=test"))
            ranges << request["attributes"].toArray().first().toString();
    }
    // The first read asks for plain member; each next one starts right after the last value
    // received, so after values 0 and 1 it asks for 2-*, then 4-*, until the reply ends in "*".
    QCOMPARE(ranges, (QStringList{"member", "member;range=2-*", "member;range=4-*"}));
}

void TestDirectoryClient::StartTlsChecksTheCertificate()
{
    QTemporaryDir dir;
    const QString certificate = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    RunToEnd(QStringLiteral("openssl"),
             {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
              QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate,
              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
              QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    SlapdTestServer::Settings settings;
    settings.tlsCertificateFile = certificate;
    settings.tlsKeyFile = key;
    // This server accepts StartTLS on its plain port, so plain LDAP to it still works.
    settings.startTls = true;
    SlapdTestServer tls;
    tls.Start(SlapdTestServer::MembersLdifPath(), settings);

    // One StartTLS case: the server, whether StartTLS is asked for, the CA file to trust, the
    // expected error part, and whether the password went unprotected.
    struct Case {
        const char* name;
        QString server;
        bool startTls;
        QString caFile;
        QString error;  // empty: the search succeeds
        bool clear;     // the password went without TLS
    };
    const Case cases[] = {
        {"StartTLS, trusted", tls.HostPort(), true, certificate, {}, false},
        {"StartTLS, not trusted", tls.HostPort(), true, {}, QStringLiteral("(StartTLS)"), false},
        {"StartTLS refused by a server without TLS", slapd_.HostPort(), true, certificate, QStringLiteral("(StartTLS)"),
         false},
        {"plain LDAP", tls.HostPort(), false, {}, {}, true},
    };
    for (const Case& c : cases) {
        DirectoryClient client;
        client.SetTargetHost(c.server);
        client.SetStartTls(c.startTls);
        // An empty path is also passed, for the cases that trust no extra certificate.
        client.SetTrustedCertificatesFile(c.caFile);
        client.SetUserName(SlapdTestServer::ReaderDn());
        client.SetPassword(SlapdTestServer::ReaderPassword());
        client.SetTimeout(5000);
        DirectoryEntries entries;
        const QString error = SearchFails(client, BaseDn, entries);
        if (c.error.isEmpty()) {
            QVERIFY2(error.isEmpty(), qPrintable(QLatin1String(c.name) + u' ' + error));
            QCOMPARE(entries.Count(), 8);
            QCOMPARE(client.PasswordSentInClear(), c.clear);
        } else {
            // Every failed case must also say that nothing was sent in clear text, so a StartTLS
            // failure never falls back to plain LDAP.
            QVERIFY2(error.contains(c.error) && error.contains(QStringLiteral("nothing was sent in clear text")),
                     qPrintable(QLatin1String(c.name) + u' ' + error));
            // A failure before the search leaves the entries empty.
            QCOMPARE(entries.Count(), 0);
        }
    }
}

// Runs the test slots with a core application object; no GUI is needed.
QTEST_GUILESS_MAIN(TestDirectoryClient)
#include "TestDirectoryClient.moc"
