// Passwords in a PostgreSQL URI never reach a message or a file: every shape
// a password can take in the DataBase text, scrubbed from what is shown and
// from the error of a real connection attempt.

#include "DatabaseUri.h"
#include "TestSupport.h"
#include "UserDatabase.h"
#include "VelmoraError.h"

#include <QTest>

class TestUserDatabaseUri : public QObject {
    Q_OBJECT
private slots:
    void passwordsAreScrubbed_data();
    void passwordsAreScrubbed();
    void filePathsStayAsTyped();
};

void TestUserDatabaseUri::passwordsAreScrubbed_data()
{
    QTest::addColumn<QString>("uri");          // %1: host and port
    QTest::addColumn<QStringList>("secrets");  // every spelling that must not show
    QTest::newRow("user part") << "postgresql://velmora:S3cret-1@%1/usersdb" << QStringList{"S3cret-1"};
    QTest::newRow("password setting") << "postgresql://velmora@%1/usersdb?sslmode=prefer&password=S3cret-2"
                                      << QStringList{"S3cret-2"};
    QTest::newRow("setting in capitals") << "postgresql://velmora@%1/usersdb?PassWord=S3cret-3"
                                         << QStringList{"S3cret-3"};
    QTest::newRow("encoded characters") << "postgres://velmora:p%40ss%3Aw0rd@%1/usersdb"
                                        << QStringList{"p@ss:w0rd", "p%40ss%3Aw0rd"};
    QTest::newRow("both places") << "postgresql://velmora:S3cret-5@%1/usersdb?password=S3cret-6"
                                 << QStringList{"S3cret-5", "S3cret-6"};
    QTest::newRow("misspelt password setting") << "postgresql://velmora@%1/usersdb?pasword=S3cret-8"
                                               << QStringList{"S3cret-8"};
    QTest::newRow("pwd, pass, passwd") << "postgresql://velmora@%1/usersdb?pwd=S3cret-9&pass=S3cret-10&passwd=S3cret-11"
                                       << QStringList{"S3cret-9", "S3cret-10", "S3cret-11"};
    QTest::newRow("encoded key") << "postgresql://velmora@%1/usersdb?password%3D=S3cret-12"
                                 << QStringList{"S3cret-12"};
    QTest::newRow("not a valid URI") << "postgresql://velmora:S3cret-7@%1/users db^" << QStringList{"S3cret-7"};
}

void TestUserDatabaseUri::passwordsAreScrubbed()
{
    QFETCH(QString, uri);
    QFETCH(QStringList, secrets);
    const QString shown = DatabaseUri(uri.arg(QStringLiteral("db.example.org:5432"))).Shown();
    QVERIFY2(shown.contains(QStringLiteral("db.example.org")) || shown == QStringLiteral("(invalid URI)"),
             qPrintable(shown));

    // A real attempt: nothing listens on the port, libpq says so.
    const QString text = uri.arg(QStringLiteral("127.0.0.1:%1").arg(FreeLoopbackPort()));
    QString error;
    UserDatabase db;
    try {
        db.Open(text);
        QFAIL("connected to a closed port");
    } catch (const VelmoraError& e) {
        error = e.Message();
    }
    for (const QString& secret : secrets) {
        QVERIFY2(!shown.contains(secret), qPrintable(shown));
        QVERIFY2(!error.contains(secret), qPrintable(error));
    }
}

void TestUserDatabaseUri::filePathsStayAsTyped()
{
    const QString path = QStringLiteral("/srv/velmora/user:name@host/UsersDB.sqlite");
    QCOMPARE(DatabaseUri(path).Shown(), path);
    QCOMPARE(DatabaseUri(path).WithoutSecrets(), path);
}

QTEST_GUILESS_MAIN(TestUserDatabaseUri)
#include "TestUserDatabaseUri.moc"
