// Many rows at once: a text[] a column for PostgreSQL, SQLite's own binding
// row by row. Values come back exactly as they went in, whatever characters
// they hold, and no value can change what the statement does.

#include "ArrayParameters.h"
#include "SqliteRows.h"
#include "TestSupport.h"
#include "UserDatabase.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// A value the test reads back; a null QString is a SQL NULL.
using Row = QStringList;

const QList<Row> AwkwardRows{
    {QStringLiteral("plain"), QString(), QStringLiteral("")},
    {QStringLiteral("say \"hi\""), QStringLiteral("back\\slash\\"), QStringLiteral("{\"a\",\"b\"}")},
    {QStringLiteral("line\nbreak\r\ttab"), QString(QChar(0x01)) + QChar(0x1f), QStringLiteral("NULL")},
    {QString::fromUtf8("Ærøskøbing – Müller"), QString::fromUtf8("\xF0\x9F\x98\x80 emoji"), QStringLiteral("null")},
    {QStringLiteral("\"]],[\"x\"]]"), QStringLiteral("'); DROP TABLE t; --"), QStringLiteral("\\u0041 \\\" ]")},
};

}  // namespace

class TestRowParameters : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void ValuesComeBackExactly_data();
    void ValuesComeBackExactly();
    void SqliteRowFailureIsReported();

private:
    QSqlDatabase Connect(UserDatabase::Engine engine);

    PostgresTestServer postgres_;
    QTemporaryDir dir_;
};

void TestRowParameters::initTestCase()
{
    postgres_.Start({QStringLiteral("fsync=off")});
    postgres_.CreateDatabase(QStringLiteral("rows"), false);
}

QSqlDatabase TestRowParameters::Connect(UserDatabase::Engine engine)
{
    const QString name = QUuid::createUuid().toString();
    if (engine == UserDatabase::Engine::Sqlite) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dir_.filePath(QStringLiteral("rows.sqlite")));
        return db;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(postgres_.Port());
    db.setUserName(postgres_.User());
    db.setPassword(postgres_.Password());
    db.setDatabaseName(QStringLiteral("rows"));
    return db;
}

void TestRowParameters::ValuesComeBackExactly_data()
{
    QTest::addColumn<UserDatabase::Engine>("engine");
    QTest::addColumn<int>("rowCount");
    QTest::newRow("SQLite, awkward values") << UserDatabase::Engine::Sqlite << int(AwkwardRows.size());
    QTest::newRow("SQLite, many rows") << UserDatabase::Engine::Sqlite << 5000;
    QTest::newRow("PostgreSQL, awkward values") << UserDatabase::Engine::Postgresql << int(AwkwardRows.size());
    QTest::newRow("PostgreSQL, many rows") << UserDatabase::Engine::Postgresql << 5000;
}

void TestRowParameters::ValuesComeBackExactly()
{
    QFETCH(UserDatabase::Engine, engine);
    QFETCH(int, rowCount);
    QList<Row> rows;
    for (int i = 0; i < rowCount; ++i) {
        Row row = AwkwardRows[i % AwkwardRows.size()];
        row[0] += QString::number(i);  // the order the rows come back in
        rows << row;
    }
    QSqlDatabase db = Connect(engine);
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));
    QSqlQuery query(db);
    if (engine == UserDatabase::Engine::Postgresql) {
        ArrayParameters table(3);
        for (const Row& row : rows) {
            for (int column = 0; column < 3; ++column) {
                if (row[column].isNull())
                    table.AppendNull(column);
                else
                    table.Append(column, row[column]);
            }
        }
        QCOMPARE(table.Rows(), rowCount);
        QVERIFY(query.prepare(QStringLiteral("SELECT a, b, c FROM %1 AS v(a, b, c)").arg(ArrayParameters::Unnest(3))));
        for (const QString& value : table.Values())
            query.addBindValue(value);
    } else {
        QVERIFY(query.exec(QStringLiteral("CREATE TEMP TABLE t (n INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT)")));
        const QSqlError error =
            ExecuteSqliteRows(db, QStringLiteral("INSERT INTO t (a, b, c) VALUES (?, ?, ?)"), rowCount,
                              [&rows](qsizetype i, QStringList& values) { values = rows[i]; });
        QVERIFY2(!error.isValid(), qPrintable(error.text()));
        QVERIFY(query.prepare(QStringLiteral("SELECT a, b, c FROM t ORDER BY n")));
    }
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    QList<Row> back;
    while (query.next()) {
        Row row;
        for (int column = 0; column < 3; ++column)
            row << (query.isNull(column) ? QString() : query.value(column).toString());
        back << row;
    }
    QCOMPARE(back.size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        for (int column = 0; column < 3; ++column) {
            QCOMPARE(back[i][column], rows[i][column]);
            QCOMPARE(back[i][column].isNull(), rows[i][column].isNull());
        }
    }
}

// A row SQLite refuses ends the rows there, with SQLite's reason and code.
void TestRowParameters::SqliteRowFailureIsReported()
{
    QSqlDatabase db = Connect(UserDatabase::Engine::Sqlite);
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));
    QSqlQuery query(db);
    QVERIFY(query.exec(QStringLiteral("CREATE TEMP TABLE u (a TEXT NOT NULL UNIQUE)")));
    const QStringList given{QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("x"), QStringLiteral("z")};
    qsizetype asked = 0;
    const QSqlError error = ExecuteSqliteRows(db, QStringLiteral("INSERT INTO u (a) VALUES (?)"), given.size(),
                                              [&](qsizetype i, QStringList& values) {
                                                  asked = i + 1;
                                                  values << given[i];
                                              });
    QVERIFY(error.isValid());
    QVERIFY2(error.databaseText().contains(QStringLiteral("UNIQUE")), qPrintable(error.databaseText()));
    QCOMPARE(error.nativeErrorCode().toInt() & 0xff, 19);  // SQLITE_CONSTRAINT
    QCOMPARE(asked, 3);
    QVERIFY(query.exec(QStringLiteral("SELECT count(*) FROM u")) && query.next());
    QCOMPARE(query.value(0).toInt(), 2);
    const QSqlError syntax = ExecuteSqliteRows(db, QStringLiteral("INSERT INTO nowhere VALUES (?)"), 1,
                                               [](qsizetype, QStringList& values) { values << QStringLiteral("v"); });
    QVERIFY2(syntax.databaseText().contains(QStringLiteral("nowhere")), qPrintable(syntax.databaseText()));
}

QTEST_GUILESS_MAIN(TestRowParameters)
#include "TestRowParameters.moc"
