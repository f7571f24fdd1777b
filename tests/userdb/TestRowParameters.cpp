// Many rows at once: new rows through SQLite's own binding row by row or a
// COPY stream to PostgreSQL, and a text[] a column for PostgreSQL's set
// statements. Values come back exactly as they went in, whatever characters
// they hold, and no value can change what the statement does.

#include "ArrayParameters.h"
#include "SqliteRows.h"
#include "TestSupport.h"
#include "UserDatabase.h"
#include "VelmoraError.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// A value the test reads back; a null QString is a SQL NULL.
using Row = QStringList;

// Three columns per row, chosen to break naive quoting. They hold a null next to an empty string,
// double quotes, backslashes, array-literal braces, control characters, the words NULL and null,
// non-ASCII text with a character outside the BMP, and text that would end a statement if spliced
// into SQL.
const QList<Row> AwkwardRows{
    {QStringLiteral("plain"), QString(), QStringLiteral("")},
    {QStringLiteral("say \"hi\""), QStringLiteral("back\\slash\\"), QStringLiteral("{\"a\",\"b\"}")},
    {QStringLiteral("line\nbreak\r\ttab"), QString(QChar(0x01)) + QChar(0x1f), QStringLiteral("NULL")},
    {QString::fromUtf8("Ærøskøbing – Müller"), QString::fromUtf8("\xF0\x9F\x98\x80 emoji"), QStringLiteral("null")},
    {QStringLiteral("\"]],[\"x\"]]"), QStringLiteral("'); DROP TABLE t; --"), QStringLiteral("\\u0041 \\\" ]")},
};

}  // namespace

// Runs against a PostgreSQL test server, started once, and SQLite files in a temporary directory.
class TestRowParameters : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void ValuesComeBackExactly_data();
    void ValuesComeBackExactly();
    void SqliteRowFailureIsReported();
    void RefusedRowsLeaveNothing_data();
    void RefusedRowsLeaveNothing();

private:
    // Each call registers a new Qt connection under a fresh UUID name, because addDatabase with an
    // existing name replaces that connection. The caller opens it. All SQLite connections share
    // rows.sqlite.
    QSqlDatabase Connect(UserDatabase::Engine engine);
    // The test's table in the database of `engine`, behind the tools' own
    // connection.
    void OpenTable(UserDatabase& db, UserDatabase::Engine engine, const QString& table, const QString& columns);

    // Holds every PostgreSQL table of the test in its database "rows".
    PostgresTestServer postgres_;
    // Holds the SQLite files. QTemporaryDir removes them when the test object is destroyed.
    QTemporaryDir dir_;
};

void TestRowParameters::initTestCase()
{
    // The server's data is thrown away after the run, so fsync is turned off to speed up writes.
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
    QTest::addColumn<bool>("arrays");
    QTest::addColumn<int>("rowCount");
    const auto sqlite = UserDatabase::Engine::Sqlite;
    const auto postgresql = UserDatabase::Engine::Postgresql;
    // Five rows, so each awkward value is tried once.
    const int awkward = int(AwkwardRows.size());
    QTest::newRow("SQLite rows, awkward values") << sqlite << false << awkward;
    QTest::newRow("SQLite rows, many") << sqlite << false << 5000;
    QTest::newRow("PostgreSQL arrays, awkward values") << postgresql << true << awkward;
    QTest::newRow("PostgreSQL arrays, many") << postgresql << true << 5000;
    QTest::newRow("PostgreSQL copy, awkward values") << postgresql << false << awkward;
    // Over several of the stream's chunks.
    QTest::newRow("PostgreSQL copy, many") << postgresql << false << 60000;
}

void TestRowParameters::OpenTable(UserDatabase& db, UserDatabase::Engine engine, const QString& table,
                                  const QString& columns)
{
    const QString create = QStringLiteral("CREATE TABLE %1 (%2)").arg(table, columns);
    if (engine == UserDatabase::Engine::Postgresql) {
        // The table is created through the test server's own connection, outside any transaction
        // of db, and db then opens by URI.
        postgres_.Execute(QStringLiteral("rows"), create);
        db.Open(postgres_.Uri(QStringLiteral("rows")));
        return;
    }
    const QString path = dir_.filePath(table + QStringLiteral(".sqlite"));
    {
        // Named by the file path. The braces end the QSqlDatabase before removeDatabase, so no
        // copy of the connection is still alive when its name is removed.
        QSqlDatabase file = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), path);
        file.setDatabaseName(path);
        QVERIFY(file.open());
        QSqlQuery(file).exec(create);
        file.close();
    }
    QSqlDatabase::removeDatabase(path);
    // Each SQLite table gets its own file, opened by path.
    db.Open(path);
}

void TestRowParameters::ValuesComeBackExactly()
{
    QFETCH(UserDatabase::Engine, engine);
    QFETCH(bool, arrays);
    QFETCH(int, rowCount);
    QList<Row> rows;
    // Rows cycle through AwkwardRows. For example, i = 7 takes AwkwardRows[2], and its first value
    // becomes "line\nbreak\r\ttab7".
    for (int i = 0; i < rowCount; ++i) {
        Row row = AwkwardRows[i % AwkwardRows.size()];
        row[0] += QString::number(i);  // the order the rows come back in
        rows << row;
    }
    QList<Row> back;
    // Converts each UserDatabase::Row into a QStringList so it can be compared with the rows sent.
    const auto take = [&back](const UserDatabase::Row& row) { back << Row(row.begin(), row.end()); };
    if (arrays) {
        QSqlDatabase db = Connect(engine);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        // Three columns, each collecting its own values. Values() is bound below, in order, to the
        // placeholders that Unnest(3) writes into the query.
        ArrayParameters table(3);
        for (const Row& row : rows) {
            for (int column = 0; column < 3; ++column) {
                // A null QString goes through AppendNull so it stays SQL NULL, distinct from the
                // empty string in the first awkward row.
                if (row[column].isNull())
                    table.AppendNull(column);
                else
                    table.Append(column, row[column]);
            }
        }
        QCOMPARE(table.Rows(), rowCount);
        QSqlQuery query(db);
        // No ORDER BY is used. The positional comparison below requires the rows to come back in
        // the order they were appended.
        QVERIFY(query.prepare(QStringLiteral("SELECT a, b, c FROM %1 AS v(a, b, c)").arg(ArrayParameters::Unnest(3))));
        for (const QString& value : table.Values())
            query.addBindValue(value);
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
        while (query.next()) {
            Row row;
            for (int column = 0; column < 3; ++column)
                row << (query.isNull(column) ? QString() : query.value(column).toString());
            back << row;
        }
    } else {
        // The static counter gives every data row a new table. Tables created in PostgreSQL
        // outlive the rollback, so a fixed name would collide on the next run.
        static int tables = 0;
        const QString table = QStringLiteral("copied%1").arg(++tables);
        // n is assigned in insertion order by both engines, so ORDER BY n returns the rows as they
        // were sent.
        const QString key = engine == UserDatabase::Engine::Sqlite ? QStringLiteral("n INTEGER PRIMARY KEY")
                                                                   : QStringLiteral("n serial PRIMARY KEY");
        UserDatabase db;
        OpenTable(db, engine, table, key + QStringLiteral(", a text, b text, c text"));
        db.BeginWrite();
        // InsertRows asks the callback for indexes 0 to rowCount - 1. The rows are read back
        // inside the same transaction, and the rollback then leaves the table empty.
        db.InsertRows(table, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
                      QStringLiteral("add rows"), rowCount,
                      [&rows](qsizetype i, QStringList& values) { values = rows[i]; });
        db.ForEachRow(QStringLiteral("SELECT a, b, c FROM %1 ORDER BY n").arg(table), QStringLiteral("read rows"),
                      take);
        db.Rollback();
    }
    QCOMPARE(back.size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        for (int column = 0; column < 3; ++column) {
            // QString equality treats null and empty as equal, so nullness is compared on its own
            // in the next line.
            QCOMPARE(back[i][column], rows[i][column]);
            QCOMPARE(back[i][column].isNull(), rows[i][column].isNull());
        }
    }
}

// Rows go to SQLite a group a statement. A row SQLite refuses ends the rows
// there, with SQLite's reason and code: the groups before it are written,
// nothing of its own group is, and no later row is asked for. A row with
// the wrong number of values is refused before anything of its group goes.
void TestRowParameters::SqliteRowFailureIsReported()
{
    QSqlDatabase db = Connect(UserDatabase::Engine::Sqlite);
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));
    QSqlQuery query(db);
    // TEMP puts the table on this connection only, so it never reaches rows.sqlite.
    QVERIFY(query.exec(QStringLiteral("CREATE TEMP TABLE u (n INTEGER, a TEXT NOT NULL UNIQUE)")));
    constexpr int kRows = 100;
    // Row 70 gets a = "0", the same as row 0, so the UNIQUE constraint fails there.
    constexpr int kDuplicate = 70;  // the same text as the first row
    qsizetype asked = 0;
    // Records the highest index asked for, plus one.
    const auto fill = [&](qsizetype i, QStringList& values) {
        asked = i + 1;
        values << QString::number(i) << QString::number(i == kDuplicate ? 0 : i);
    };
    // The target is spliced in as table and column list, and 2 is the number of values per row. An
    // invalid QSqlError means success.
    const QSqlError error = InsertSqliteRows(db, QStringLiteral("u (n, a)"), 2, kRows, fill);
    QVERIFY(error.isValid());
    QVERIFY2(error.databaseText().contains(QStringLiteral("UNIQUE")), qPrintable(error.databaseText()));
    // The native code may be an extended result code. Its low byte is the primary code, 19.
    QCOMPARE(error.nativeErrorCode().toInt() & 0xff, 19);  // SQLITE_CONSTRAINT
    QVERIFY(query.exec(QStringLiteral("SELECT count(*), max(n) FROM u")) && query.next());
    const int written = query.value(0).toInt();
    // The group holding row 70 is not written, so at most rows 0 to 69 can be present.
    QVERIFY2(written > 0 && written <= kDuplicate, qPrintable(QString::number(written)));
    // With n running from 0, max(n) = written - 1 shows the written rows are exactly 0 to written
    // - 1.
    QCOMPARE(query.value(1).toInt(), written - 1);  // whole groups, in order
    // The rest of the failing group is asked for past row 70, but never beyond the last row.
    QVERIFY2(asked > kDuplicate && asked <= kRows, qPrintable(QString::number(asked)));
    QVERIFY(asked - written > 1);  // the failing statement held a group, not a row

    QVERIFY(query.exec(QStringLiteral("DELETE FROM u")));
    const QSqlError shortRow =
        InsertSqliteRows(db, QStringLiteral("u (n, a)"), 2, kRows, [&](qsizetype i, QStringList& values) {
            values << QString::number(i);
            if (i != kDuplicate)
                values << QString::number(i);
        });
    QVERIFY2(shortRow.text().contains(QStringLiteral("the values of row 71 do not match the 2 columns")), qPrintable(shortRow.text()));
    QVERIFY(query.exec(QStringLiteral("SELECT count(*) FROM u")) && query.next());
    // The group holding the short row was not sent, so fewer than 70 rows are present.
    QVERIFY(query.value(0).toInt() < kDuplicate);

    // The table does not exist, so the statement itself fails. SQLite's reason, naming the table,
    // must still come back.
    const QSqlError syntax = InsertSqliteRows(db, QStringLiteral("nowhere (a)"), 1, 1,
                                              [](qsizetype, QStringList& values) { values << QStringLiteral("v"); });
    QVERIFY2(syntax.databaseText().contains(QStringLiteral("nowhere")), qPrintable(syntax.databaseText()));
}

void TestRowParameters::RefusedRowsLeaveNothing_data()
{
    QTest::addColumn<UserDatabase::Engine>("engine");
    QTest::addColumn<QString>("table");
    QTest::newRow("SQLite") << UserDatabase::Engine::Sqlite << QStringLiteral("refused_sqlite");
    QTest::newRow("PostgreSQL") << UserDatabase::Engine::Postgresql << QStringLiteral("refused_postgresql");
}

// A refused row fails the call with the database's reason; once the
// transaction is undone nothing of the call stays, and the connection
// goes on serving.
void TestRowParameters::RefusedRowsLeaveNothing()
{
    QFETCH(UserDatabase::Engine, engine);
    QFETCH(QString, table);
    UserDatabase db;
    OpenTable(db, engine, table, QStringLiteral("a text NOT NULL UNIQUE"));
    // "x" repeats at index 2, after "x" and "y" have already been given.
    const QStringList given{QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("x"), QStringLiteral("z")};
    db.BeginWrite();
    try {
        db.InsertRows(table, {QStringLiteral("a")}, QStringLiteral("add rows"), given.size(),
                      [&](qsizetype i, QStringList& values) { values << given[i]; });
        // Reached only if InsertRows returned normally instead of throwing.
        QFAIL("a duplicate was taken");
    } catch (const VelmoraError& error) {
        // The message is expected to carry the action passed in and the database's
        // unique-constraint reason.
        QVERIFY2(error.Message().contains(QStringLiteral("Cannot add rows in the user database")),
                 qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QStringLiteral("unique"), Qt::CaseInsensitive), qPrintable(error.Message()));
    }
    db.Rollback();
    // A new read-only transaction on the same connection shows it still serves queries after the
    // failure.
    db.BeginReadOnly();
    const auto count = db.ReadRows(QStringLiteral("SELECT count(*) FROM %1").arg(table), QStringLiteral("count"));
    db.Rollback();
    // ReadRows returns text, so the count comes back as "0". Not even "x" or "y", given before the
    // duplicate, remain.
    QCOMPARE(count.front().front(), QStringLiteral("0"));
}

QTEST_GUILESS_MAIN(TestRowParameters)
#include "TestRowParameters.moc"
