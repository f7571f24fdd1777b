// A run's changes read page by page, as the History window reads them: on
// SQLite and a real PostgreSQL, the pages together are the run's changes (or
// those the filter keeps) in order, none twice and none left out, whatever
// the page size and however the filter falls across the pieces read.

#include "RunHistory.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// The engine names are the data rows' first column, start each row's name and choose the database
// in DataBase.
const QString Sqlite = QStringLiteral("sqlite");
const QString Postgresql = QStringLiteral("postgresql");
// Run 1's change count, 450: at page size 200 this gives pages of 200, 200 and 50, and at 150 it
// gives three full pages and then a fourth, empty page that carries End.
constexpr int RunChanges = 450;

// Run 1: user1 ... user450, named Person 1 ... Person 450; run 2, beside
// it, three more that no page of run 1 may show.
QString Journal()
{
    // For each id, one run row, then changes numbered 1 to N by a recursive query. Run 1 has 450
    // logins user1 to user450, and run 2 has 3 logins other1 to other3. Each arg fills the lowest
    // placeholder left: id into %1, N into %2 (also the run's updated count), then the login
    // prefix into %3.
    QString sql;
    for (int id : {1, 2}) {
        sql += QStringLiteral(
                   "INSERT INTO velmora_runs (id, started, ended, program, mode, source_kind, created, reactivated, "
                   "updated, unchanged, newly_blocked, skipped, departments_created) VALUES (%1, "
                   "'2026-03-03T07:00:00Z', '2026-03-03T07:05:00Z', 'velmora-sync', 'workbook', 'workbook', 0, 0, "
                   "%2, 0, 0, 0, 0);\n"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %2) "
                   "INSERT INTO velmora_run_changes (run_id, seq, login, change, before_account_state, "
                   "before_fullname, after_account_state, after_fullname, after_telephone) "
                   "SELECT %1, i, '%3' || i, 'updated', 'ACTIVE', 'Person ' || i, 'ACTIVE', 'Person ' || i, '1' "
                   "FROM n;\n")
                   .arg(id)
                   .arg(id == 1 ? RunChanges : 3)
                   .arg(id == 1 ? QStringLiteral("user") : QStringLiteral("other"));
    }
    return sql;
}

// The logins user<from> to user<to>, both ends included, in order; from greater than to gives an
// empty list.
QStringList Logins(int from, int to)
{
    QStringList logins;
    for (int i = from; i <= to; ++i)
        logins << QStringLiteral("user%1").arg(i);
    return logins;
}

}  // namespace

// Pages through run 1 on both engines with one connection per page, checking the joined pages
// against the expected logins and page sizes.
class TestRunHistory : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void PagesMakeTheRun_data();
    void PagesMakeTheRun();

private:
    // The SQLite file path or the PostgreSQL URI that initTestCase filled, chosen by the row's
    // engine.
    QString DataBase(const QString& engine);

    QTemporaryDir dir_;
    PostgresTestServer postgres_;
    // Both databases hold the same Journal, so each data row expects the same pages on either
    // engine.
    QString sqlite_;
    QString postgresql_;
};

// Builds both databases once for every row. A PostgreSQL start or load that throws fails the whole
// test case through QFAIL.
void TestRunHistory::initTestCase()
{
    QVERIFY(dir_.isValid());
    sqlite_ = dir_.filePath(QStringLiteral("UsersDB.sqlite"));
    CreateSqliteUserDatabase(sqlite_);
    ExecuteSqlite(sqlite_, Journal());
    try {
        // The server runs with fsync off; its data lives only as long as the test.
        postgres_.Start({QStringLiteral("fsync=off")});
        postgres_.CreateDatabase(QStringLiteral("pages"));
        postgres_.Execute(QStringLiteral("pages"), Journal());
    } catch (const std::exception& error) {
        QFAIL(error.what());
    }
    postgresql_ = postgres_.Uri(QStringLiteral("pages"));
}

QString TestRunHistory::DataBase(const QString& engine)
{
    return engine == Sqlite ? sqlite_ : postgresql_;
}

void TestRunHistory::PagesMakeTheRun_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("logins");
    QTest::addColumn<QList<int>>("pageSizes");
    // Person 4, 40-49, 400-450: matches at the start, the middle and the end.
    const QStringList fours = QStringList{"user4"} + Logins(40, 49) + Logins(400, 450);
    for (const QString& engine : {Sqlite, Postgresql}) {
        // Prefixing the engine keeps row names unique across the two engines.
        const auto row = [&engine](const char* name) -> QTestData& { return QTest::newRow(qPrintable(engine + u' ' + name)); };
        row("whole run, a short last page") << engine << 200 << QString() << Logins(1, RunChanges)
                                            << QList<int>{200, 200, 50};
        row("pages that end with the run") << engine << 150 << QString() << Logins(1, RunChanges)
                                           << QList<int>{150, 150, 150, 0};
        row("filter, pages full inside a piece") << engine << 10 << QStringLiteral("PERSON 4") << fours
                                                 << QList<int>{10, 10, 10, 10, 10, 10, 2};
        // "User45" matches only user45 and user450 by login; no name contains it and run 2's
        // logins are other1 to other3. Both fit one page that ends the run.
        row("filter, login") << engine << 200 << QStringLiteral("User45") << QStringList{"user45", "user450"}
                             << QList<int>{2};
        row("filter keeping nobody") << engine << 200 << QStringLiteral("nobody") << QStringList()
                                     << QList<int>{0};
    }
}

// Reads from seq 0 onward, and each page's LastSeq becomes the next call's cursor, until a page
// reports End.
void TestRunHistory::PagesMakeTheRun()
{
    QFETCH(QString, engine);
    QFETCH(int, count);
    QFETCH(QString, filter);
    QFETCH(QStringList, logins);
    QFETCH(QList<int>, pageSizes);
    QStringList read;
    QList<int> sizes;
    qint64 after = 0;
    for (bool end = false; !end;) {
        // Stops a page that never reports End from looping forever: at most one page past the
        // expected count is read before this fails.
        QVERIFY(sizes.size() <= pageSizes.size());
        // A new connection for each page, as the window reads them.
        RunHistory history(DataBase(engine));
        const JournalChangePage page = history.ChangesAfter(1, after, count, filter);
        // The cursor never moves back; an empty page leaves it where it was.
        QVERIFY(page.LastSeq >= after);
        for (const JournalChangeRow& row : page.Rows) {
            read << row.Change.Login;
            // Journal gave user i the seq i, so this ties every row to its seq and shows that no
            // row of run 2 slipped in.
            QCOMPARE(row.Change.Login, QStringLiteral("user%1").arg(row.Seq));
            QCOMPARE(row.Reason, QString());
        }
        sizes << static_cast<int>(page.Rows.size());
        after = page.LastSeq;
        end = page.End;
    }
    // Same list in the same order: no change is read twice, none is missed and none is out of
    // order.
    QCOMPARE(read, logins);
    QCOMPARE(sizes, pageSizes);
}

QTEST_MAIN(TestRunHistory)
#include "TestRunHistory.moc"
