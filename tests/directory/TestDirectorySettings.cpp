/*
 * Checks DirectorySettings::FromSection with data-driven QtTest rows. Each ReadsTheSection row
 * hands a key/value section and a settings file path to FromSection, then compares six resulting
 * fields column by column. Each RefusesWhatItCannotRead row expects a VelmoraError whose message
 * is that path followed by "not correct <key> parameter".
 */
#include "DirectorySettings.h"
#include "VelmoraError.h"

#include <QTest>

using Section = QMap<QString, QString>;
// The alias keeps the comma between the map's template arguments out of the macro's argument list.
// The declaration lets QTest columns and QFETCH carry the map.
Q_DECLARE_METATYPE(Section)

class TestDirectorySettings : public QObject {
    Q_OBJECT
private slots:
    void ReadsTheSection_data();
    void ReadsTheSection();
    void RefusesWhatItCannotRead_data();
    void RefusesWhatItCannotRead();
};

void TestDirectorySettings::ReadsTheSection_data()
{
    QTest::addColumn<Section>("section");
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("nested");
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<bool>("kerberos");
    QTest::addColumn<qint64>("maxMembers");
    QTest::addColumn<QString>("caFile");

    QTest::newRow("no section: the window's own run") << Section{} << "" << false << false << false
                                                      << qint64(2000000) << "";
    // Blank or whitespace-only values count as unset. The " " group ends up empty, and an empty
    // MaxMembers keeps 2000000 instead of being refused like "0" below.
    QTest::newRow("empty values are the defaults")
        << Section{{"Group", " "}, {"Nested", ""}, {"MaxMembers", ""}} << "" << false << false << false
        << qint64(2000000) << "";
    // Keys match in any letter case and values are trimmed. The padded group DN comes back without
    // its spaces, "Yes" and "true" both switch on, and Auth "Kerberos" selects
    // DirectoryAuth::Kerberos.
    QTest::newRow("every key, any letter case")
        << Section{{"group", " CN=Access,OU=Groups,DC=example,DC=com "},
                   {"NESTED", "Yes"},
                   {"StartTls", "true"},
                   {"auth", "Kerberos"},
                   {"MaxMembers", "50000"},
                   {"CAFile", "/etc/ssl/velmora/ca.pem"}}
        << "CN=Access,OU=Groups,DC=example,DC=com" << true << true << true << qint64(50000)
        << "/etc/ssl/velmora/ca.pem";
    // "off" gives MaxMembers 0, while a literal "0" is refused in RefusesWhatItCannotRead_data, so
    // 0 is reached only through the word.
    QTest::newRow("switches off, limit off") << Section{{"Nested", "no"}, {"StartTLS", "0"}, {"MaxMembers", "off"}}
                                             << "" << false << false << false << qint64(0) << "";
}

void TestDirectorySettings::ReadsTheSection()
{
    QFETCH(Section, section);
    const DirectorySettings settings = DirectorySettings::FromSection(section, QStringLiteral("/etc/velmora/velmora.ini"));
    QTEST(settings.Group, "group");
    QTEST(settings.Nested, "nested");
    QTEST(settings.StartTls, "startTls");
    // The kerberos column is a bool, so the Auth value is compared with DirectoryAuth::Kerberos
    // rather than fetched.
    QTEST(settings.Auth == DirectoryAuth::Kerberos, "kerberos");
    QTEST(settings.MaxMembers, "maxMembers");
    QTEST(settings.CaFile, "caFile");
}

void TestDirectorySettings::RefusesWhatItCannotRead_data()
{
    QTest::addColumn<Section>("section");
    QTest::addColumn<QString>("error");
    const QString file = QStringLiteral("/etc/velmora/velmora.ini");
    QTest::newRow("a switch that is no yes or no") << Section{{"Nested", "sometimes"}} << file + " not correct Nested parameter";
    QTest::newRow("a limit of nothing") << Section{{"MaxMembers", "0"}} << file + " not correct MaxMembers parameter";
    QTest::newRow("a limit in words") << Section{{"MaxMembers", "many"}} << file + " not correct MaxMembers parameter";
    QTest::newRow("an unknown way to bind") << Section{{"Auth", "ntlm"}} << file + " not correct Auth parameter";
    QTest::newRow("a relative CA file") << Section{{"CAFile", "ca.pem"}} << file + " not correct CAFile parameter";
    // Unknown keys are refused as well, named in the message exactly as written.
    QTest::newRow("a misspelt key") << Section{{"Nestd", "yes"}} << file + " not correct Nestd parameter";
}

void TestDirectorySettings::RefusesWhatItCannotRead()
{
    QFETCH(Section, section);
    QFETCH(QString, error);
    try {
        DirectorySettings::FromSection(section, QStringLiteral("/etc/velmora/velmora.ini"));
        // Reached only if FromSection returns. An exception of any other type leaves the slot and
        // fails the row.
        QFAIL("a malformed section was taken");
    } catch (const VelmoraError& e) {
        QCOMPARE(e.Message(), error);
    }
}

QTEST_GUILESS_MAIN(TestDirectorySettings)
#include "TestDirectorySettings.moc"
