// Program start refused by the start-up environment: the real programs run
// in private namespaces where the host has the addresses a case needs, and
// must end before any window exists, with the reason on standard error.
// "--version" answers without a display.

#include "IniFile.h"
#include "StartupEnvironment.h"
#include "VelmoraVersion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class TestProgramStart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void RefusedStart_data();
    void RefusedStart();
    void Version_data();
    void Version();

private:
    QStringList unshareCommand_;
    QString skipReason_;
};

void TestProgramStart::initTestCase()
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) {
        skipReason_ = QStringLiteral("unshare is not installed");
        return;
    }
    unshareCommand_ = {unshare, QStringLiteral("-m"), QStringLiteral("-n"), QStringLiteral("-u")};
    if (geteuid() != 0)
        unshareCommand_ << QStringLiteral("--map-root-user");
    QProcess probe;
    probe.start(unshareCommand_.first(), unshareCommand_.mid(1) + QStringList{QStringLiteral("true")});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        skipReason_ = QStringLiteral("namespaces are not available here: ")
                      + QString::fromLocal8Bit(probe.readAllStandardError()).trimmed();
    }
    // The settings directory is mounted over; it must exist.
    QDir().mkpath(GetWindowsDir());
}

void TestProgramStart::RefusedStart_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("ipSetting");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("attributesKey");  // a key of [Attributes] (with the value "sn"), if any

    const QString settingsFile = GetWindowsDir() + QStringLiteral("/velmora.ini");
    const QString notCorrect = settingsFile + QStringLiteral(" not correct IP parameter");
    const QString notFound = QStringLiteral("IP not found. Check network settings.");
    const QStringList two{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")};
    for (const QString& program :
         QStringList{QStringLiteral(VELMORA_AD_PROGRAM), QStringLiteral(VELMORA_EXCEL_PROGRAM)}) {
        const QString name = QFileInfo(program).fileName();
        QTest::addRow("%s: three-part mask, two addresses", qPrintable(name))
            << program << "10.1.*" << two << notCorrect << QString();
        QTest::addRow("%s: five-part mask, two addresses", qPrintable(name))
            << program << "127.0.0.*.1" << two << notCorrect << QString();
        QTest::addRow("%s: no address", qPrintable(name)) << program << "" << QStringList() << notFound << QString();
    }
    // The directory window reads [Attributes] as velmora-sync does: a
    // misspelt key stops it at start.
    QTest::addRow("VelmoraTesselAD: an unknown [Attributes] key")
        << QStringLiteral(VELMORA_AD_PROGRAM) << "127.0.0.*" << two
        << settingsFile + QStringLiteral(" not correct Surname parameter") << "Surname";
}

void TestProgramStart::RefusedStart()
{
    if (!skipReason_.isEmpty())
        QSKIP(qPrintable(skipReason_));
    QFETCH(QString, program);
    QFETCH(QString, ipSetting);
    QFETCH(QStringList, addresses);
    QFETCH(QString, message);
    QFETCH(QString, attributesKey);

    QTemporaryDir settings;
    IniFile ini;
    ini.SetValue(QStringLiteral("NET"), QStringLiteral("IP"), ipSetting);
    if (!attributesKey.isEmpty())
        ini.SetValue(QString::fromLatin1(AttributesSection), attributesKey, QStringLiteral("sn"));
    ini.Save(settings.filePath(QStringLiteral("velmora.ini")));

    QProcess process;
    process.start(unshareCommand_.first(),
                  unshareCommand_.mid(1)
                      + QStringList{QStringLiteral("sh"), QStringLiteral(VELMORA_NAMESPACE_SCRIPT), settings.path(),
                                    GetWindowsDir(), program}
                      + addresses);
    QVERIFY(process.waitForStarted());
    // A program that got as far as its window would wait for input here.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        QFAIL("the program did not end: it started instead of refusing");
    }
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() != 0, qPrintable(errors));
    QVERIFY2(errors.contains(QFileInfo(program).fileName() + QStringLiteral(": ") + message), qPrintable(errors));
    // No window: nothing was restored or stored.
    QVERIFY(!QFile::exists(settings.filePath(QFileInfo(program).fileName() + QStringLiteral(".INI"))));
}

void TestProgramStart::Version_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("VelmoraTesselAD") << QStringLiteral(VELMORA_AD_PROGRAM);
    QTest::newRow("VelmoraTesselExcel") << QStringLiteral(VELMORA_EXCEL_PROGRAM);
}

void TestProgramStart::Version()
{
    QFETCH(QString, program);
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(QStringLiteral(VELMORA_VERSION)).hasMatch());

    // No display of any kind: an application object would refuse to start.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(environment);
    process.start(program, {QStringLiteral("--version")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardOutput()),
             QFileInfo(program).fileName() + u' ' + QStringLiteral(VELMORA_VERSION) + u'\n');
    QCOMPARE(process.readAllStandardError(), QByteArray());
}

QTEST_MAIN(TestProgramStart)
#include "TestProgramStart.moc"
