/*
 * Tests DirectoryClient, the group filter, the group walk and the user-record mapping against a
 * throwaway Samba Active Directory domain controller. initTestCase provisions the domain into a
 * temporary directory, adds pid, log and plain simple-bind settings to its smb.conf, and starts
 * samba in the foreground. It then polls with anonymous root DSE searches until samba answers and
 * loads the nested groups with ldapmodify. cleanupTestCase stops samba and makes the tree writable
 * so it can be deleted. The tests bind with a password or through Kerberos and compare sorted
 * logins or login and state pairs.
 */
#include "DirectoryClient.h"
#include "DirectoryEntries.h"
#include "DirectoryUserRecords.h"
#include "GroupMembers.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// The throwaway domain; in-private-network.sh gives the controller's address
// and host name.
const QString Realm = QStringLiteral("VELMORA.TEST");
const QString BaseDn = QStringLiteral("DC=velmora,DC=test");
const QString HostName = QStringLiteral("dc1.velmora.test");
// Samba listens only on this loopback address; probes and password binds use it directly.
const QString Address = QStringLiteral("127.0.0.42");
const QString AdminLogin = QStringLiteral("Administrator@velmora.test");
const QString AdminPassword = QStringLiteral("Adm1n-Pässw0rd!");
const QString ServiceAccount = QStringLiteral("velsync");
// The group every nesting check starts from; its members lead through Sales and East back to
// itself.
const QString Group = QStringLiteral("CN=VelmoraUsers,CN=Users,DC=velmora,DC=test");

// VelmoraUsers holds Ann and the group Sales in an OU; Sales holds Ben and
// East; East holds Cy, Ann again and VelmoraUsers (a cycle).
const QString Directory = QStringLiteral(R"(dn: OU=Groups,DC=velmora,DC=test
objectClass: organizationalUnit

dn: CN=Ann Lee,CN=Users,DC=velmora,DC=test
objectClass: user
sAMAccountName: ann
displayName: Ann Lee

dn: CN=Ben Ode,CN=Users,DC=velmora,DC=test
objectClass: user
sAMAccountName: ben
displayName: Ben Ode

dn: CN=Cy Park,CN=Users,DC=velmora,DC=test
objectClass: user
sAMAccountName: cy
displayName: Cy Park

dn: CN=Eve Roe,CN=Users,DC=velmora,DC=test
objectClass: user
sAMAccountName: eve
displayName: Eve Roe

dn: CN=East,OU=Groups,DC=velmora,DC=test
objectClass: group
sAMAccountName: East
member: CN=Cy Park,CN=Users,DC=velmora,DC=test
member: CN=Ann Lee,CN=Users,DC=velmora,DC=test

dn: CN=Sales,OU=Groups,DC=velmora,DC=test
objectClass: group
sAMAccountName: Sales
member: CN=Ben Ode,CN=Users,DC=velmora,DC=test
member: CN=East,OU=Groups,DC=velmora,DC=test

dn: CN=VelmoraUsers,CN=Users,DC=velmora,DC=test
objectClass: group
sAMAccountName: VelmoraUsers
member: CN=Ann Lee,CN=Users,DC=velmora,DC=test
member: CN=Sales,OU=Groups,DC=velmora,DC=test

dn: CN=East,OU=Groups,DC=velmora,DC=test
changetype: modify
add: member
member: CN=VelmoraUsers,CN=Users,DC=velmora,DC=test
-
)");

// Contractors with an end date (accountExpires, a FILETIME): past (2009),
// none (0), never (the largest value) and in the future (2234). Enabled
// accounts without a password (NORMAL_ACCOUNT | PASSWD_NOTREQD).
const QString Contractors = QStringLiteral(R"(dn: CN=Dan Past,CN=Users,DC=velmora,DC=test
objectClass: user
sAMAccountName: dan
userAccountControl: 544
accountExpires: 129000000000000000

dn: CN=Fay Zero,CN=Users,DC=velmora,DC=test
objectClass: user
sAMAccountName: fay
userAccountControl: 544
accountExpires: 0

dn: CN=Gus Never,CN=Users,DC=velmora,DC=test
objectClass: user
sAMAccountName: gus
userAccountControl: 544
accountExpires: 9223372036854775807

dn: CN=Hal Future,CN=Users,DC=velmora,DC=test
objectClass: user
sAMAccountName: hal
userAccountControl: 544
accountExpires: 200000000000000000

dn: CN=Contractors,OU=Groups,DC=velmora,DC=test
objectClass: group
sAMAccountName: Contractors
member: CN=Dan Past,CN=Users,DC=velmora,DC=test
member: CN=Fay Zero,CN=Users,DC=velmora,DC=test
member: CN=Gus Never,CN=Users,DC=velmora,DC=test
member: CN=Hal Future,CN=Users,DC=velmora,DC=test
)");

// Turns entries into logins through ResetUserRecord and FillUserRecord, then sorts them so the
// server's order does not matter. Duplicates are kept, so a person returned twice would appear
// twice and fail the "each once" comparisons.
QStringList Logins(const DirectoryEntries& entries)
{
    QStringList logins;
    for (qsizetype i = 0; i < entries.Count(); ++i) {
        RecUser user;
        ResetUserRecord(user);
        FillUserRecord(entries.Entry(i), user);
        logins << user.Login;
    }
    logins.sort();
    return logins;
}

}  // namespace

class TestSambaDirectory : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void InChainRuleAndWalkFindTheSamePeople();
    void KerberosBindWithAKeytab();
    void PassedEndDateBlocks();

private:
    // Runs samba-tool against this test's domain by appending -s with its smb.conf and allowing
    // 300 s, then returns the output as UTF-8 text. It depends on configuration_, which
    // initTestCase sets.
    QString SambaTool(const QStringList& arguments);
    void Connect(DirectoryClient& client);

    QTemporaryDir dir_;
    ServerProcess samba_;
    // Path of the provisioned smb.conf, empty until initTestCase sets it.
    QString configuration_;
};

QString TestSambaDirectory::SambaTool(const QStringList& arguments)
{
    return QString::fromUtf8(
        RunToEnd(QStringLiteral("samba-tool"), arguments + QStringList{QStringLiteral("-s"), configuration_}, {},
                 300000));
}

void TestSambaDirectory::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("provisioning a Samba domain controller needs root");
    QVERIFY(dir_.isValid());
    const QString target = dir_.filePath(QStringLiteral("dc"));
    // Provisions without DNS, with only the LDAP and KDC services and bound to Address alone. Up
    // to 600 s are allowed.
    RunToEnd(QStringLiteral("samba-tool"),
             {QStringLiteral("domain"), QStringLiteral("provision"), QStringLiteral("--realm=") + Realm,
              QStringLiteral("--domain=VELMORA"), QStringLiteral("--server-role=dc"),
              QStringLiteral("--dns-backend=NONE"), QStringLiteral("--adminpass=") + AdminPassword,
              QStringLiteral("--targetdir=") + target, QStringLiteral("--host-name=dc1"),
              QStringLiteral("--option=interfaces=") + Address, QStringLiteral("--option=bind interfaces only=yes"),
              QStringLiteral("--option=server services = ldap, kdc")},
             {}, 600000);
    configuration_ = target + QStringLiteral("/etc/smb.conf");
    // Its own pid and log files; simple binds over plain LDAP for the test's
    // administration (the client's own binds are what is tested).
    QString text = FileText(configuration_);
    // The settings go in right after the [global] header. If that exact header with its newline is
    // missing, replace changes nothing and the file is written back unchanged.
    text.replace(QStringLiteral("[global]\n"),
                 QStringLiteral("[global]\n\tpid directory = %1\n\tlog file = %1/log\n"
                                "\tldap server require strong auth = no\n")
                     .arg(target));
    QFile file(configuration_);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
    file.close();

    // --foreground and --no-process-group keep samba as the child process that ServerProcess
    // watches and stops.
    samba_.Start(QStringLiteral("samba"), {QStringLiteral("--foreground"), QStringLiteral("--no-process-group"),
                                           QStringLiteral("-s"), configuration_});
    QElapsedTimer clock;
    clock.start();
    // Each probe is an anonymous base search with an empty base, which reads the root DSE; exit
    // code 0 means LDAP answers. A probe waits up to 10 s, probes are 200 ms apart, and setup
    // fails once samba has exited or 120 s have passed.
    for (;;) {
        QProcess probe;
        probe.start(QStringLiteral("ldapsearch"), {QStringLiteral("-x"), QStringLiteral("-H"),
                                                  QStringLiteral("ldap://") + Address, QStringLiteral("-b"),
                                                  QString(), QStringLiteral("-s"), QStringLiteral("base")});
        probe.waitForFinished(10000);
        if (probe.exitCode() == 0)
            break;
        QVERIFY2(samba_.IsRunning() && clock.elapsed() < 120000, "samba did not start");
        QTest::qWait(200);
    }
    // -a turns entries without a changetype into adds, so one LDIF can create everything. It ends
    // with the modify that puts VelmoraUsers into East, which is needed because East is created
    // before VelmoraUsers exists.
    RunToEnd(QStringLiteral("ldapmodify"),
             {QStringLiteral("-x"), QStringLiteral("-a"), QStringLiteral("-H"), QStringLiteral("ldap://") + Address,
              QStringLiteral("-D"), AdminLogin, QStringLiteral("-w"), AdminPassword},
             Directory.toUtf8());
}

void TestSambaDirectory::cleanupTestCase()
{
    samba_.Stop();
    // Provisioning leaves read-only files that the temporary directory
    // could not remove.
    if (dir_.isValid())
        RunToEnd(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u+w"), dir_.path()});
}

// A password bind as the domain administrator. All settings are made before Connect, and Bind
// comes after it.
void TestSambaDirectory::Connect(DirectoryClient& client)
{
    client.SetTargetHost(Address);
    client.SetUserName(AdminLogin);
    client.SetPassword(AdminPassword);
    client.SetTimeout(20000);
    client.Connect();
    client.Bind();
}

// The server follows the nesting itself with the in-chain rule; the walk
// follows it by reading the groups: both give the same people, each once.
void TestSambaDirectory::InChainRuleAndWalkFindTheSamePeople()
{
    DirectoryClient client;
    Connect(client);
    QVERIFY(client.ServerIsActiveDirectory());
    const QStringList everyone{"ann", "ben", "cy"};

    DirectoryEntries direct;
    client.Search(BaseDn, DirectoryGroupFilter(Group), direct);
    // Without the in-chain rule only direct member values count: the list holds ann and none of
    // the people behind Sales.
    QCOMPARE(Logins(direct), QStringList{"ann"});

    DirectoryEntries chained;
    // With the in-chain rule ann is listed once, though she is reached both directly and through
    // East. The cycle from East back to VelmoraUsers repeats no one.
    client.Search(BaseDn, DirectoryGroupFilter(Group, true), chained);
    QCOMPARE(Logins(chained), everyone);

    DirectoryEntries walked;
    // The walk has to stop at the cycle back to VelmoraUsers and give the same three logins
    // without duplicates.
    WalkGroupMembers(client, Group, BaseDn, walked);
    QCOMPARE(Logins(walked), everyone);

    // A group in an OU, by its DN.
    DirectoryEntries sales;
    // From Sales: ben directly, then cy and ann through East. The cycle through VelmoraUsers leads
    // back to ann and Sales, so the result is again all three, each once.
    client.Search(BaseDn, DirectoryGroupFilter(QStringLiteral("CN=Sales,OU=Groups,DC=velmora,DC=test"), true),
                  sales);
    QCOMPARE(Logins(sales), (QStringList{"ann", "ben", "cy"}));
    client.Unbind();
}

// The domain controller is Active Directory's kind; an account whose end
// date has passed is blocked, one without an end date or with a future one
// is not.
void TestSambaDirectory::PassedEndDateBlocks()
{
    // The contractors are added inside this test, so its group and end dates exist only from here
    // on.
    RunToEnd(QStringLiteral("ldapmodify"),
             {QStringLiteral("-x"), QStringLiteral("-a"), QStringLiteral("-H"), QStringLiteral("ldap://") + Address,
              QStringLiteral("-D"), AdminLogin, QStringLiteral("-w"), AdminPassword},
             Contractors.toUtf8());
    DirectoryClient client;
    Connect(client);
    const RootDseFacts facts = client.ReadRootDse();
    QVERIFY(facts.ActiveDirectoryCapability);
    // The kind is derived from the root DSE facts read just before.
    QCOMPARE(DetectedDirectoryKind(facts), DirectoryKind::Ad);
    DirectoryEntries entries;
    client.Search(BaseDn, DirectoryGroupFilter(QStringLiteral("CN=Contractors,OU=Groups,DC=velmora,DC=test")),
                  entries);
    QStringList states;
    for (qsizetype i = 0; i < entries.Count(); ++i) {
        RecUser user;
        ResetUserRecord(user);
        FillUserRecord(entries.Entry(i), user);
        // Each entry becomes "login|state", the same shape as the expected list.
        states << user.Login + u'|' + user.AccountState;
    }
    states.sort();
    QCOMPARE(states, (QStringList{"dan|BLOCKED", "fay|ACTIVE", "gus|ACTIVE", "hal|ACTIVE"}));
    client.Unbind();
}

// A scheduled job's bind: a service account's keytab, no password, a SASL
// layer on the plain connection.
void TestSambaDirectory::KerberosBindWithAKeytab()
{
    const QString keytab = dir_.filePath(QStringLiteral("velsync.keytab"));
    const QString krb5Conf = dir_.filePath(QStringLiteral("krb5.conf"));
    SambaTool({QStringLiteral("user"), QStringLiteral("add"), ServiceAccount, QStringLiteral("Serv1ce-Passw0rd!")});
    // The ldap service principal for the host name goes on the controller's machine account, so a
    // ticket for that service can be issued to the service account.
    SambaTool({QStringLiteral("spn"), QStringLiteral("add"), QStringLiteral("ldap/") + HostName,
               QStringLiteral("DC1$")});
    // The keytab holds the service account's key, so the bind needs no password.
    SambaTool({QStringLiteral("domain"), QStringLiteral("exportkeytab"), keytab,
               QStringLiteral("--principal=") + ServiceAccount + u'@' + Realm});
    QFile conf(krb5Conf);
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // Names Address as the realm's KDC and turns off DNS lookups, reverse lookup and host name
    // canonicalization, so the ticket is requested for the host name exactly as given.
    conf.write(QStringLiteral("[libdefaults]\n default_realm = %1\n dns_lookup_kdc = false\n"
                              " dns_lookup_realm = false\n rdns = false\n dns_canonicalize_hostname = false\n"
                              "[realms]\n %1 = {\n  kdc = %2\n }\n")
                   .arg(Realm, Address)
                   .toUtf8());
    conf.close();
    // The Kerberos library reads these variables: its configuration, the client keytab to take
    // credentials from, and a file credential cache inside the temporary directory. They stay set
    // for the rest of the process.
    qputenv("KRB5_CONFIG", krb5Conf.toUtf8());
    qputenv("KRB5_CLIENT_KTNAME", keytab.toUtf8());
    qputenv("KRB5CCNAME", (QStringLiteral("FILE:") + dir_.filePath(QStringLiteral("ccache"))).toUtf8());

    DirectoryClient client;
    // The host name, not Address, is used because the service principal was registered under it.
    client.SetTargetHost(QStringLiteral("ldap://") + HostName);
    client.SetKerberos(true);
    client.SetTimeout(20000);
    client.Connect();
    client.Bind();
    QVERIFY(!client.PasswordSentInClear());
    QVERIFY2(client.SaslSecurityStrength() > 0, "no SASL layer signs the plain connection");
    DirectoryEntries chained;
    client.Search(BaseDn, DirectoryGroupFilter(Group, true), chained);
    QCOMPARE(Logins(chained), (QStringList{"ann", "ben", "cy"}));
    client.Unbind();

    // Inside TLS no SASL layer is negotiated (Active Directory refuses one).
    DirectoryClient overTls;
    overTls.SetTargetHost(QStringLiteral("ldap://") + HostName);
    overTls.SetStartTls(true);
    // The CA file that provisioning left in the domain's private tls directory, used to check the
    // controller's certificate.
    overTls.SetTrustedCertificatesFile(dir_.filePath(QStringLiteral("dc/private/tls/ca.pem")));
    overTls.SetKerberos(true);
    overTls.SetTimeout(20000);
    overTls.Connect();
    overTls.Bind();
    QCOMPARE(overTls.SaslSecurityStrength(), 0);
    DirectoryEntries overTlsChained;
    overTls.Search(BaseDn, DirectoryGroupFilter(Group, true), overTlsChained);
    QCOMPARE(Logins(overTlsChained), (QStringList{"ann", "ben", "cy"}));
    overTls.Unbind();

    // Without a credential the bind fails, naming what Kerberos needs.
    qputenv("KRB5_CLIENT_KTNAME", dir_.filePath(QStringLiteral("missing.keytab")).toUtf8());
    qputenv("KRB5CCNAME", (QStringLiteral("FILE:") + dir_.filePath(QStringLiteral("empty-ccache"))).toUtf8());
    DirectoryClient refused;
    refused.SetTargetHost(QStringLiteral("ldap://") + HostName);
    refused.SetKerberos(true);
    refused.SetTimeout(20000);
    // Connecting still succeeds; only Bind is expected to throw.
    refused.Connect();
    try {
        refused.Bind();
        QFAIL("a Kerberos bind without a credential succeeded");
    } catch (const VelmoraError& error) {
        // Any VelmoraError passes as long as its message contains "Kerberos bind"; any other
        // exception type fails the slot.
        QVERIFY2(error.Message().contains(QStringLiteral("Kerberos bind")), qPrintable(error.Message()));
    }
}

QTEST_GUILESS_MAIN(TestSambaDirectory)
#include "TestSambaDirectory.moc"
