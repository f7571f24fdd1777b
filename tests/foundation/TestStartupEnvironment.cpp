#include "StartupEnvironment.h"
#include "VelmoraError.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestStartupEnvironment : public QObject {
    Q_OBJECT
private slots:
    void SettingsRead_data();
    void SettingsRead();
    void DirectorySectionKeptAsWritten();
    void MalformedMaskRefusesStart();
    void NoAddressRefusesStart();
    void WindowsDirIsTheBuildSetting();
    void InitOnThisHost();
};

namespace {
void WriteFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}
}  // namespace

void TestStartupEnvironment::SettingsRead_data()
{
    QTest::addColumn<QByteArray>("fileText");  // empty: no file
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("localIp");
    QTest::newRow("no file") << QByteArray() << ""
                             << "10.0.0.5";
    QTest::newRow("no NET section") << QByteArray("[OTHER]\nIP=192.168.*.*\n") << ""
                                    << "10.0.0.5";
    QTest::newRow("no IP key") << QByteArray("[NET]\nPort=1\n") << ""
                               << "10.0.0.5";
    QTest::newRow("mask") << QByteArray("[NET]\nIP=192.168.*.*\n") << "192.168.*.*"
                          << "192.168.1.20";
    QTest::newRow("absent address") << QByteArray("[net]\nip=10.9.9.9\n") << "10.9.9.9"
                                    << "";
}

void TestStartupEnvironment::SettingsRead()
{
    QFETCH(QByteArray, fileText);
    QFETCH(QString, ip);
    QFETCH(QString, localIp);
    QTemporaryDir dir;
    if (!fileText.isEmpty())
        WriteFile(dir.filePath("velmora.ini"), fileText);
    const StartupEnvironment env = BuildStartupEnvironment(dir.path(), {"10.0.0.5", "192.168.1.20"});
    QCOMPARE(env.SettingsFileName, dir.path() + "/velmora.ini");
    QCOMPARE(env.Settings.IP, ip);
    QCOMPARE(env.LocalIP, localIp);
}

// The directory layer reads sections [AD] and [Attributes]; start-up keeps every key of them,
// including ones it does not know, so that a misspelt key is refused there.
void TestStartupEnvironment::DirectorySectionKeptAsWritten()
{
    QTemporaryDir dir;
    WriteFile(dir.filePath(QStringLiteral("velmora.ini")),
              "[NET]\nIP=10.*.*.*\n[ad]\nGroup=\"CN=A,OU=G,DC=x\"\nNestd=yes\n[SYNC]\nMaxBlock=5\n"
              "MetricsDirectory=/var/lib/prometheus/node-exporter\n"
              "[attributes]\nLogin=mail\nSurnam=sn\n");
    const StartupEnvironment env = BuildStartupEnvironment(dir.path(), {"10.0.0.5"});
    QCOMPARE(env.Settings.Ad, (QMap<QString, QString>{{"Group", "CN=A,OU=G,DC=x"}, {"Nestd", "yes"}}));
    // [Attributes] the same way, for the same reason.
    QCOMPARE(env.Settings.Attributes, (QMap<QString, QString>{{"Login", "mail"}, {"Surnam", "sn"}}));
    QCOMPARE(env.Settings.MaxBlock, QStringLiteral("5"));
    QCOMPARE(env.Settings.MetricsDirectory, QStringLiteral("/var/lib/prometheus/node-exporter"));
}

void TestStartupEnvironment::MalformedMaskRefusesStart()
{
    QTemporaryDir dir;
    WriteFile(dir.filePath("velmora.ini"), "[NET]\nIP=10.1.*\n");
    try {
        BuildStartupEnvironment(dir.path(), {"10.0.0.5", "192.168.1.20"});
        QFAIL("start not refused");
    } catch (const VelmoraError& error) {
        QCOMPARE(error.Message(), dir.path() + "/velmora.ini not correct IP parameter");
    }
}

void TestStartupEnvironment::NoAddressRefusesStart()
{
    QTemporaryDir dir;
    QVERIFY_THROWS_EXCEPTION(VelmoraError, BuildStartupEnvironment(dir.path(), {}));
}

void TestStartupEnvironment::WindowsDirIsTheBuildSetting()
{
    QCOMPARE(GetWindowsDir(), QStringLiteral(EXPECTED_SYSTEM_DIR));
    QVERIFY(!GetWindowsDir().endsWith('/'));
}

void TestStartupEnvironment::InitOnThisHost()
{
    QVERIFY_THROWS_EXCEPTION(VelmoraError, CurrentStartupEnvironment());
    InitStartupEnvironment();
    const StartupEnvironment& env = CurrentStartupEnvironment();
    QCOMPARE(env.SettingsFileName, GetWindowsDir() + "/velmora.ini");
    DoneStartupEnvironment();
    QVERIFY_THROWS_EXCEPTION(VelmoraError, CurrentStartupEnvironment());
}

QTEST_GUILESS_MAIN(TestStartupEnvironment)
#include "TestStartupEnvironment.moc"
