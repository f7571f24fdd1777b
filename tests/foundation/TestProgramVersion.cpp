// The version caption the directory window shows and the run's first line
// names, made from the project's version: a new version changes the window,
// the first line and --version together.

#include "ProgramVersion.h"

#include <QTest>

class TestProgramVersion : public QObject {
    Q_OBJECT
private slots:
    void VersionCaption_data();
    void VersionCaption();
    void BuiltVersion();
};

void TestProgramVersion::VersionCaption_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("caption");
    QTest::newRow("this release's form") << "1.0.3" << "1.00.03";
    QTest::newRow("a later version") << "2.1.14" << "2.01.14";
    QTest::newRow("no patch") << "10.12" << "10.12.00";
    QTest::newRow("major only") << "3" << "3.00.00";
}

void TestProgramVersion::VersionCaption()
{
    QFETCH(QString, version);
    QFETCH(QString, caption);
    QCOMPARE(::VersionCaption(version), caption);
}

void TestProgramVersion::BuiltVersion()
{
    QCOMPARE(ProgramVersion(), QStringLiteral(VELMORA_PROJECT_VERSION));
    QCOMPARE(::VersionCaption(), ::VersionCaption(QStringLiteral(VELMORA_PROJECT_VERSION)));
}

QTEST_GUILESS_MAIN(TestProgramVersion)
#include "TestProgramVersion.moc"
