/*
 * Runs the directory import end to end against a private 389 Directory Server instance.
 * initTestCase builds the instance through a Python helper, starts ns-slapd on a free loopback
 * port, waits until it accepts connections and loads the Directory entries with ldapadd.
 * cleanupTestCase stops the server and removes the instance again. Each data row imports the
 * messenger group into a fresh SQLite user database with a different nesting setting, then checks
 * the logins with their states, the skipped members and one user's mapped attributes. instance_
 * and port_ are set in initTestCase and read by the test and the cleanup.
 */
#include "DirectoryImportRun.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

const QString Suffix = QStringLiteral("dc=example,dc=test");
const QString RootDn = QStringLiteral("cn=Directory Manager");
const QString RootPassword = QStringLiteral("Ds389-Test-Secret");
const QString NsSlapd = QStringLiteral("/usr/sbin/ns-slapd");
// VELMORA_SOURCE_DIR is joined to the literal by string-literal concatenation, so it has to expand
// to a string literal.
const QString Helper = QStringLiteral(VELMORA_SOURCE_DIR "/tests/directory/ds389_instance.py");

// messenger holds three people (one locked with nsAccountLock), a printer
// and the group team, which holds hank.
const QString Directory = QStringLiteral(R"(dn: ou=people,dc=example,dc=test
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=example,dc=test
objectClass: organizationalUnit
ou: groups

dn: uid=ann,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
uid: ann
cn: Ann Lee
sn: Lee
displayName: Ann Lee
departmentNumber: Sales

dn: uid=bob,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
uid: bob
cn: Bob King
sn: King

dn: uid=lena,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
uid: lena
cn: Lena Locked
sn: Locked
nsAccountLock: TRUE

dn: uid=hank,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
uid: hank
cn: Hank Nested
sn: Nested

dn: cn=printer,ou=people,dc=example,dc=test
objectClass: device
cn: printer

dn: cn=team,ou=groups,dc=example,dc=test
objectClass: groupOfNames
cn: team
member: uid=hank,ou=people,dc=example,dc=test

dn: cn=messenger,ou=groups,dc=example,dc=test
objectClass: groupOfNames
cn: messenger
member: uid=ann,ou=people,dc=example,dc=test
member: uid=bob,ou=people,dc=example,dc=test
member: uid=lena,ou=people,dc=example,dc=test
member: cn=printer,ou=people,dc=example,dc=test
member: cn=team,ou=groups,dc=example,dc=test
)");

}  // namespace

// 389 Directory Server from Debian's package, created by the test (root
// only, in a network namespace of its own) and removed at its end.
class TestDs389Directory : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void PeopleInAGroupThroughTheRun_data();
    void PeopleInAGroupThroughTheRun();

private:
    // Holds the ns-slapd pid file for the whole test case.
    QTemporaryDir dir_;
    // Stays empty until initTestCase names the instance, so cleanup removes nothing if setup
    // stopped before that.
    QString instance_;
    ServerProcess server_;
    int port_ = 0;
};

void TestDs389Directory::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("creating a 389 Directory Server instance needs root");
    if (!QFileInfo(NsSlapd).isExecutable())
        QSKIP("389-ds-base is not installed; scripts/install-deps installs it");
    QVERIFY(dir_.isValid());
    // The process id in the name keeps simultaneous runs from sharing an instance.
    instance_ = QStringLiteral("velmoratest%1").arg(::getpid());
    port_ = FreeLoopbackPort();
    RunToEnd(QStringLiteral("/usr/bin/python3"),
             {Helper, QStringLiteral("create"), instance_, QString::number(port_), RootPassword, Suffix}, {}, 300000);
    server_.Start(NsSlapd, {QStringLiteral("-D"), QStringLiteral("/etc/dirsrv/slapd-") + instance_, QStringLiteral("-i"),
                            dir_.filePath(QStringLiteral("ns-slapd.pid")), QStringLiteral("-d"), QStringLiteral("0")});
    QElapsedTimer clock;
    clock.start();
    // Polls every 100 ms. Setup fails as soon as ns-slapd has exited or 60 s have passed.
    while (!AcceptsLoopbackConnections(port_)) {
        QVERIFY2(server_.IsRunning() && clock.elapsed() < 60000, "ns-slapd did not start");
        QTest::qWait(100);
    }
    // ldapadd gets no -f file, so it reads the entries from standard input, which the third
    // argument supplies.
    RunToEnd(QStringLiteral("ldapadd"),
             {QStringLiteral("-x"), QStringLiteral("-H"), QStringLiteral("ldap://127.0.0.1:%1").arg(port_),
              QStringLiteral("-D"), RootDn, QStringLiteral("-w"), RootPassword},
             Directory.toUtf8());
}

void TestDs389Directory::cleanupTestCase()
{
    // The server is stopped before the helper removes its instance.
    server_.Stop();
    if (!instance_.isEmpty())
        RunToEnd(QStringLiteral("/usr/bin/python3"), {Helper, QStringLiteral("remove"), instance_}, {}, 120000);
}

void TestDs389Directory::PeopleInAGroupThroughTheRun_data()
{
    QTest::addColumn<bool>("nested");
    QTest::addColumn<bool>("memberOf");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<bool>("printerSkipped");

    // Only the group's direct member values count here. team is not expanded, so hank is absent;
    // lena is blocked through nsAccountLock; and the printer, a device entry, is the one skipped
    // member.
    QTest::newRow("the group's own member values")
        << false << false << QStringList{"ann|ACTIVE", "bob|ACTIVE", "lena|BLOCKED"} << true;
    QTest::newRow("nested: the walk") << true << false
                                      << QStringList{"ann|ACTIVE", "bob|ACTIVE", "hank|ACTIVE", "lena|BLOCKED"} << true;
    // Same people as the walk, but no skipped member is expected, unlike the two rows that read
    // member values.
    QTest::newRow("nested: the MemberOf plug-in's memberOf")
        << true << true << QStringList{"ann|ACTIVE", "bob|ACTIVE", "hank|ACTIVE", "lena|BLOCKED"} << false;
}

void TestDs389Directory::PeopleInAGroupThroughTheRun()
{
    QFETCH(bool, nested);
    QFETCH(bool, memberOf);
    QFETCH(QStringList, states);
    QFETCH(bool, printerSkipped);
    // A fresh database per row, so no row sees another row's users.
    QTemporaryDir dir;
    const QString database = dir.filePath(QStringLiteral("UsersDB.sqlite"));
    CreateSqliteUserDatabase(database);

    CapturingLogPane memo1;
    CapturingLogPane memo2;
    CapturingMessages messages;
    DirectoryImportRun run(memo1, memo2, messages);
    DirectorySettings settings;
    settings.Group = QStringLiteral("cn=messenger,ou=groups,dc=example,dc=test");
    settings.Nested = nested;
    settings.MemberOf = memberOf;
    run.SetDirectorySettings(settings);
    run.SetNetworkTimeout(20000);
    QString error;
    try {
        // Host and port travel together as one argument; the bind DN, password, search base and
        // database path follow.
        run.Execute({QStringLiteral("1.00"), QStringLiteral("127.0.0.1:%1").arg(port_), RootDn, RootPassword, Suffix,
                     database});
    } catch (const VelmoraError& e) {
        error = e.Message();
    }
    // The exception is caught into a string so that a failure shows its message.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(run.KindInUse(), DirectoryKind::Ds389);
    // Rows come back with their columns joined by '|', as the expected values show.
    QCOMPARE(QuerySqliteRows(database, QStringLiteral("SELECT Login, account_state FROM users ORDER BY Login")),
             states);
    QCOMPARE(run.SkippedMembers().size(), printerSkipped ? 1 : 0);
    // displayName and departmentNumber land in FullName and Department.
    QCOMPARE(QuerySqliteRows(database, QStringLiteral("SELECT FullName, Department FROM users WHERE Login = 'ann'")),
             QStringList{"Ann Lee|Sales"});
}

QTEST_GUILESS_MAIN(TestDs389Directory)
#include "TestDs389Directory.moc"
