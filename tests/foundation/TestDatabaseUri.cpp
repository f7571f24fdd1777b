// The one reading of the DataBase text: its parts as the connection takes
// them, and where its secrets stand for the field, the settings file and
// every message.

#include "DatabaseUri.h"

#include <QTest>

class TestDatabaseUri : public QObject {
    Q_OBJECT
private slots:
    void Parts_data();
    void Parts();
    void Secrets_data();
    void Secrets();
    void MaskSecrets();
};

void TestDatabaseUri::Parts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("parts");  // user, password, host, port, dbname; none when not valid
    QTest::addColumn<QStringList>("settings");  // key=value, decoded

    QTest::newRow("all parts") << "postgresql://velmora:S3cret@db.example.org:6432/usersdb?sslmode=require" << true
                               << QStringList{"velmora", "S3cret", "db.example.org", "6432", "usersdb"}
                               << QStringList{"sslmode=require"};
    QTest::newRow("postgres scheme, no user part") << "POSTGRES://db/usersdb" << true
                                                   << QStringList{"", "", "db", "-1", "usersdb"} << QStringList{};
    QTest::newRow("encoded password, IPv6 host") << "postgresql://velmora:p%40ss%3Aw@[::1]:5432/users%20db" << true
                                                 << QStringList{"velmora", "p@ss:w", "::1", "5432", "users db"}
                                                 << QStringList{};
    QTest::newRow("raw @ in the password: the host follows the last")
        << "postgresql://velmora:p@ss@db/usersdb" << true << QStringList{"velmora", "p@ss", "db", "-1", "usersdb"}
        << QStringList{};
    QTest::newRow("socket directory as a setting")
        << "postgresql:///usersdb?host=%2Frun%2Fpostgresql&connect_timeout=5#x" << true
        << QStringList{"", "", "", "-1", "usersdb"} << QStringList{"host=/run/postgresql", "connect_timeout=5"};
    QTest::newRow("space") << "postgresql://velmora@db/users db" << false << QStringList{} << QStringList{};
    QTest::newRow("port not a number") << "postgresql://velmora@db:54x/usersdb" << false << QStringList{}
                                       << QStringList{};
    QTest::newRow("broken escape") << "postgresql://velmora@db/users%zz" << false << QStringList{} << QStringList{};
}

void TestDatabaseUri::Parts()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QStringList, parts);
    QFETCH(QStringList, settings);
    const DatabaseUri uri(text);
    QVERIFY(uri.IsServer());
    QCOMPARE(uri.IsValid(), valid);
    if (!valid)
        return;
    QCOMPARE((QStringList{uri.UserName(), uri.Password(), uri.Host(), QString::number(uri.Port()),
                          uri.DatabaseName()}),
             parts);
    QStringList shownSettings;
    for (const auto& [key, value] : uri.Settings())
        shownSettings << key + u'=' + value;
    QCOMPARE(shownSettings, settings);
}

void TestDatabaseUri::Secrets_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QString>("shown");           // in messages and reports
    QTest::addColumn<QString>("withoutSecrets");  // in the settings file

    QTest::newRow("file path that looks like a user part")
        << "/srv/velmora/user:pw@host/UsersDB.sqlite" << QStringList{} << "/srv/velmora/user:pw@host/UsersDB.sqlite"
        << "/srv/velmora/user:pw@host/UsersDB.sqlite";
    QTest::newRow("no secret") << "postgresql://velmora@[::1]:5432/usersdb?sslmode=require&application_name=sync"
                               << QStringList{}
                               << "postgresql://velmora@[::1]:5432/usersdb?sslmode=require&application_name=sync"
                               << "postgresql://velmora@[::1]:5432/usersdb?sslmode=require&application_name=sync";
    QTest::newRow("user part") << "postgresql://velmora:p%40ss@db:5432/usersdb" << QStringList{"p%40ss", "p@ss"}
                               << "postgresql://velmora@db:5432/usersdb" << "postgresql://velmora@db:5432/usersdb";
    QTest::newRow("password setting") << "postgresql://velmora@db/usersdb?sslmode=prefer&PassWord=S3cret-2"
                                      << QStringList{"S3cret-2"}
                                      << "postgresql://velmora@db/usersdb?sslmode=prefer&PassWord=****"
                                      << "postgresql://velmora@db/usersdb?sslmode=prefer";
    // A key not known to hold no secret keeps its value hidden, whatever it
    // is called.
    QTest::newRow("misspelt password") << "postgresql://velmora@db/usersdb?pasword=SECRET&connect_timeout=5"
                                       << QStringList{"SECRET"}
                                       << "postgresql://velmora@db/usersdb?pasword=****&connect_timeout=5"
                                       << "postgresql://velmora@db/usersdb?connect_timeout=5";
    QTest::newRow("pwd, pass, passwd") << "postgresql://db/usersdb?pwd=One&pass=Two&passwd=Three"
                                       << QStringList{"One", "Two", "Three"}
                                       << "postgresql://db/usersdb?pwd=****&pass=****&passwd=****"
                                       << "postgresql://db/usersdb";
    QTest::newRow("encoded key") << "postgresql://db/usersdb?password%3D=S3cret%21&sslpassword=Key"
                                 << QStringList{"S3cret%21", "S3cret!", "Key"}
                                 << "postgresql://db/usersdb?password%3D=****&sslpassword=****"
                                 << "postgresql://db/usersdb";
    QTest::newRow("empty values, fragment") << "postgresql://velmora:@db/usersdb?password=&x#frag" << QStringList{}
                                            << "postgresql://velmora@db/usersdb?password=&x#frag"
                                            << "postgresql://velmora@db/usersdb?password=&x#frag";
    QTest::newRow("not a valid URI") << "postgresql://velmora:S3cret-7@db/users db^?pwd=x" << QStringList{"S3cret-7", "x"}
                                     << "postgresql://db/users db^?pwd=x" << "postgresql://velmora@db/users db^";
}

void TestDatabaseUri::Secrets()
{
    QFETCH(QString, text);
    QFETCH(QStringList, secrets);
    QFETCH(QString, shown);
    QFETCH(QString, withoutSecrets);
    const DatabaseUri uri(text);
    QCOMPARE(uri.Secrets(), secrets);
    QCOMPARE(uri.Shown(), shown);
    QCOMPARE(uri.WithoutSecrets(), withoutSecrets);
    QString masked = text;
    for (const QString& secret : secrets)
        masked.replace(secret, QStringLiteral("#"));
    QCOMPARE(uri.Masked(QStringLiteral("#")), masked);
}

void TestDatabaseUri::MaskSecrets()
{
    QCOMPARE(::MaskSecrets(QStringLiteral("bind as s3cret failed: s3cret"), {QStringLiteral("s3cret"), QString()}),
             QStringLiteral("bind as **** failed: ****"));
    QCOMPARE(::MaskSecrets(QStringLiteral("nothing to hide"), {}), QStringLiteral("nothing to hide"));
}

QTEST_GUILESS_MAIN(TestDatabaseUri)
#include "TestDatabaseUri.moc"
