#include "IniFile.h"
#include "VelmoraError.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestIniFile : public QObject {
    Q_OBJECT
private slots:
    void Reading_data();
    void Reading();
    void WriteAndReadBack();
    void RewritePreservesOtherContent();
    void RemoveKey();
    void MissingFileGivesDefaults();
    void UnwritableFileIsAnError();
};

void TestIniFile::Reading_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << "[NET]\nIP=10.0.0.1\n"
                           << "NET"
                           << "IP"
                           << "10.0.0.1";
    QTest::newRow("section case") << "[net]\nIP=10.0.0.1\n"
                                  << "NET"
                                  << "IP"
                                  << "10.0.0.1";
    QTest::newRow("key case") << "[NET]\nip=10.0.0.1\n"
                              << "NET"
                              << "IP"
                              << "10.0.0.1";
    QTest::newRow("spaces around") << "[ NET ]\n  IP  =  10.0.0.1  \n"
                                   << "NET"
                                   << "IP"
                                   << "10.0.0.1";
    QTest::newRow("double quotes stripped") << "[A]\nk=\"x y\"\n"
                                            << "A"
                                            << "k"
                                            << "x y";
    QTest::newRow("single quotes stripped") << "[A]\nk='x'\n"
                                            << "A"
                                            << "k"
                                            << "x";
    QTest::newRow("one pair only") << "[A]\nk=\"\"x\"\"\n"
                                   << "A"
                                   << "k"
                                   << "\"x\"";
    QTest::newRow("unbalanced kept") << "[A]\nk=\"x\n"
                                     << "A"
                                     << "k"
                                     << "\"x";
    QTest::newRow("first key wins") << "[A]\nk=1\nk=2\n"
                                    << "A"
                                    << "k"
                                    << "1";
    QTest::newRow("missing section") << "[B]\nk=1\n"
                                     << "A"
                                     << "k"
                                     << "default";
    QTest::newRow("missing key") << "[A]\nj=1\n"
                                 << "A"
                                 << "k"
                                 << "default";
    QTest::newRow("key of other section") << "[A]\n[B]\nk=1\n"
                                          << "A"
                                          << "k"
                                          << "default";
    QTest::newRow("crlf") << "[A]\r\nk=v\r\n"
                          << "A"
                          << "k"
                          << "v";
    QTest::newRow("comment") << "[A]\n;k=1\nk=2\n"
                             << "A"
                             << "k"
                             << "2";
    QTest::newRow("equals in value") << "[A]\nk=a=b\n"
                                     << "A"
                                     << "k"
                                     << "a=b";
    QTest::newRow("empty value") << "[A]\nk=\n"
                                 << "A"
                                 << "k"
                                 << "";
    QTest::newRow("unicode") << "[A]\nk=Отдел кадров\n"
                             << "A"
                             << "k"
                             << "Отдел кадров";
}

void TestIniFile::Reading()
{
    QFETCH(QString, text);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QCOMPARE(IniFile::FromText(text).Value(section, key, "default"), value);
}

void TestIniFile::WriteAndReadBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.ini");
    IniFile ini;
    ini.SetValue("TForm1", "FormVersion", "0");
    ini.SetValue("TForm1", "FilenameEdit2_Text", "\"\"/tmp/a b\"\"");
    ini.SetValue("TForm1", "Empty", "");
    ini.Save(path);

    const IniFile read = IniFile::Load(path);
    QCOMPARE(read.Value("tform1", "formversion"), QString("0"));
    QCOMPARE(read.Value("TForm1", "FilenameEdit2_Text"), QString("\"/tmp/a b\""));
    QVERIFY(read.HasKey("TForm1", "Empty"));
    QCOMPARE(read.Value("TForm1", "Empty", "d"), QString());
    QCOMPARE(read.Keys("TForm1"), (QStringList{"FormVersion", "FilenameEdit2_Text", "Empty"}));
}

void TestIniFile::RewritePreservesOtherContent()
{
    IniFile ini = IniFile::FromText("; settings\n[NET]\nIP=1.2.3.4\n\n[TForm1]\nA=1\nB=2\n");
    ini.SetValue("tform1", "a", "9");
    ini.SetValue("NET", "Port", "5");
    ini.SetValue("New", "k", "v");
    QCOMPARE(ini.ToText(), QString("; settings\n[NET]\nIP=1.2.3.4\nPort=5\n\n[TForm1]\nA=9\nB=2\n[New]\nk=v\n"));
}

void TestIniFile::RemoveKey()
{
    IniFile ini = IniFile::FromText("[TForm1]\nPassword_Text=x\nLogin_Text=y\n");
    ini.RemoveKey("TFORM1", "password_text");
    QVERIFY(!ini.HasKey("TForm1", "Password_Text"));
    QCOMPARE(ini.ToText(), QString("[TForm1]\nLogin_Text=y\n"));
}

void TestIniFile::MissingFileGivesDefaults()
{
    QTemporaryDir dir;
    const IniFile ini = IniFile::Load(dir.filePath("absent.ini"));
    QCOMPARE(ini.Value("NET", "IP", "d"), QString("d"));
    QCOMPARE(IniFile::Load(dir.path()).Value("NET", "IP"), QString());  // a folder reads as empty
}

void TestIniFile::UnwritableFileIsAnError()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("missing-folder/x.ini");
    try {
        IniFile().Save(path);
        QFAIL("no error");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(path), qPrintable(error.Message()));
    }
}

QTEST_GUILESS_MAIN(TestIniFile)
#include "TestIniFile.moc"
