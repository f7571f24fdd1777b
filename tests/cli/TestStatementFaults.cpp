// velmora-sync built with the test seam of StatementFaults.h: statement N of
// a run's transactions fails, for every N in turn, on SQLite and on
// PostgreSQL. Each failure must leave the database and its journal exactly
// as they were, say so, and end with the documented exit status. The
// hand-picked failure tests elsewhere check the failures someone thought of;
// this loop reaches every statement a run executes. The same seam takes an
// SQLite connection for another SQLite library's, whose statements then go
// through Qt's query path.

#include "ExitStatus.h"
#include "TestSupport.h"
#include "UserDatabase.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

const QString Program = QStringLiteral(VELMORA_SYNC_FAULTS_PROGRAM);
const QString Staff = QStringLiteral(VELMORA_RUN_FIXTURES "/staff.xlsx");
const QString FaultReached = QStringLiteral("[injected fault at statement ");

// Against staff.xlsx: alee is updated, bstone reactivated, zgone newly
// blocked, keeper (can_update "no") left alone, the rest created; the run
// of 2000 is past the journal's default retention and is pruned.
const QString Seed = QStringLiteral(
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Department\", \"Telephone\", \"Email\", "
    "\"JobTitle\", \"Birth\", can_update, \"Description\") VALUES "
    "('ACTIVE', 'alee', 'OFFLINE', 'Ann Old', 'Sales', '', '', 'Clerk', '', 'yes', ''), "
    "('BLOCKED', 'bstone', 'OFFLINE', 'Bob Stone', 'Sales', '', '', 'Engineer', '', 'yes', ''), "
    "('ACTIVE', 'zgone', 'OFFLINE', 'Zed Gone', 'Sales', '', '', '', '', 'yes', ''), "
    "('ACTIVE', 'keeper', 'OFFLINE', 'Kim Keeper', 'Sales', '', '', '', '', 'no', '');\n"
    "INSERT INTO login_pas (\"Login\", password) VALUES ('alee', '1'), ('bstone', '2'), ('zgone', '3'), "
    "('keeper', '4');\n"
    "INSERT INTO \"Departments\" (\"Department\") VALUES ('Sales');\n"
    "INSERT INTO velmora_runs (started, ended, program, mode, source_kind, source_path, created, reactivated, "
    "updated, unchanged, newly_blocked, skipped, departments_created) VALUES ('2000-01-01T00:00:00Z', "
    "'2000-01-01T00:00:01Z', 'velmora-sync', 'workbook', 'workbook', '/old/staff.xlsx', 1, 0, 0, 0, 0, 0, 0);\n"
    "INSERT INTO velmora_run_changes (run_id, seq, login, change, after_account_state) "
    "VALUES (1, 1, 'zgone', 'created', 'ACTIVE');\n");

const QStringList Tables{QStringLiteral("users"),        QStringLiteral("login_pas"),
                         QStringLiteral("Departments"),  QStringLiteral("velmora_journal_layout"),
                         QStringLiteral("velmora_runs"), QStringLiteral("velmora_run_changes")};

struct Finished {
    int exitCode = -1;
    QString err;
};

}  // namespace

class TestStatementFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void EveryStatementOfARunAndItsUndo_data();
    void EveryStatementOfARunAndItsUndo();
    void QtQueriesWhenTheHandleIsAnotherLibrarys();
    void TheShippedCommandHasNoSeam();

private:
    struct Database {
        QString path;  // SQLite
        QString name;  // PostgreSQL
        QString text;  // --database
    };
    Database NewDatabase(const QString& engine);
    QStringList Rows(const Database& db, const QString& sql);
    // Every row of every table, in an order of its own.
    QStringList Digest(const Database& db);
    // Runs the command with each of its statements failing in turn, then
    // once without a failure; statements: how many there were.
    void FailEachStatement(const Database& db, const QStringList& arguments, int& statements);

    QTemporaryDir dir_;
    PostgresTestServer postgres_;
};

void TestStatementFaults::initTestCase()
{
    QVERIFY(dir_.isValid());
    postgres_.Start({QStringLiteral("fsync=off")});
}

TestStatementFaults::Database TestStatementFaults::NewDatabase(const QString& engine)
{
    Database db;
    if (engine == QLatin1String("sqlite")) {
        db.path = dir_.filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".sqlite"));
        CreateSqliteUserDatabase(db.path);
        ExecuteSqlite(db.path, Seed);
        db.text = db.path;
    } else {
        db.name = QStringLiteral("users_") + QUuid::createUuid().toString(QUuid::Id128);
        postgres_.CreateDatabase(db.name);
        postgres_.Execute(db.name, Seed);
        db.text = postgres_.Uri(db.name);
    }
    return db;
}

QStringList TestStatementFaults::Rows(const Database& db, const QString& sql)
{
    return db.path.isEmpty() ? postgres_.Rows(db.name, sql) : QuerySqliteRows(db.path, sql);
}

QStringList TestStatementFaults::Digest(const Database& db)
{
    if (!db.path.isEmpty())
        return QuerySqliteDump(db.path);
    QStringList rows;
    for (const QString& table : Tables) {
        rows << table
             << Rows(db, QStringLiteral("SELECT row_to_json(t)::text FROM \"%1\" t ORDER BY 1").arg(table));
    }
    return rows;
}

void TestStatementFaults::FailEachStatement(const Database& db, const QStringList& arguments, int& statements)
{
    static const QRegularExpression nothingChanged(
        QStringLiteral("The user database was not changed\\.|nothing was changed in the user database"));
    const QStringList before = Digest(db);
    for (int failing = 1; failing < 10000; ++failing) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMORA_FAIL_STATEMENT"), QString::number(failing));
        process.setProcessEnvironment(environment);
        process.start(Program, arguments);
        QVERIFY(process.waitForStarted() && process.waitForFinished(120000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        const QByteArray context = QStringLiteral("statement %1: %2").arg(failing).arg(err).toUtf8();
        if (!err.contains(FaultReached)) {
            // Past the last statement: the command ran as it would unhurt.
            QVERIFY2(exitCode == ExitDone, context.constData());
            statements = failing - 1;
            qInfo("%s: %d statements, each failed once", qPrintable(arguments.first()), statements);
            return;
        }
        QVERIFY2(exitCode == ExitFailed, context.constData());
        QVERIFY2(err.contains(nothingChanged), context.constData());
        QVERIFY2(Digest(db) == before, context.constData());
    }
    QFAIL("the command executed more statements than this test expects of a small source");
}

void TestStatementFaults::EveryStatementOfARunAndItsUndo_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void TestStatementFaults::EveryStatementOfARunAndItsUndo()
{
    QFETCH(QString, engine);
    const Database db = NewDatabase(engine);
    const QStringList seeded = Digest(db);

    int statements = 0;
    FailEachStatement(db, {"workbook", "--input", Staff, "--database", db.text, "--max-block", "off"}, statements);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(statements > 5);
    // What the loop's last, unhurt run did: every kind of change, and the
    // prune of the old run.
    const QString account = QStringLiteral("SELECT account_state, \"FullName\" FROM users WHERE \"Login\" = '%1'");
    QCOMPARE(Rows(db, account.arg(QLatin1String("alee"))), QStringList{"ACTIVE|Ann Lee"});
    QCOMPARE(Rows(db, account.arg(QLatin1String("bstone"))), QStringList{"ACTIVE|Bob Stone"});
    QCOMPARE(Rows(db, account.arg(QLatin1String("zgone"))), QStringList{"BLOCKED|Zed Gone"});
    QCOMPARE(Rows(db, account.arg(QLatin1String("keeper"))), QStringList{"ACTIVE|Kim Keeper"});
    QCOMPARE(Rows(db, account.arg(QLatin1String("wware"))), QStringList{"ACTIVE|Wendy Ware"});
    QCOMPARE(Rows(db, QStringLiteral("SELECT count(*) FROM velmora_runs WHERE ended < '2001'")), QStringList{"0"});
    QCOMPARE(Rows(db, QStringLiteral("SELECT count(*) FROM velmora_run_changes WHERE run_id = 1")), QStringList{"0"});

    FailEachStatement(db, {"undo", "--database", db.text, "--max-block", "off"}, statements);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(statements > 5);
    QCOMPARE(Rows(db, account.arg(QLatin1String("alee"))), QStringList{"ACTIVE|Ann Old"});
    QCOMPARE(Rows(db, account.arg(QLatin1String("zgone"))), QStringList{"ACTIVE|Zed Gone"});
    QVERIFY(Digest(db) != seeded);  // the journal keeps the run and its undo
}

void TestStatementFaults::QtQueriesWhenTheHandleIsAnotherLibrarys()
{
    const Database direct = NewDatabase(QStringLiteral("sqlite"));
    const Database throughQt = NewDatabase(QStringLiteral("sqlite"));
    {
        UserDatabase db;
        db.Open(direct.text);
        QVERIFY(db.UsesSqliteStatements());
        qputenv("VELMORA_FORCE_SQLITE_MISMATCH", "1");
        db.Open(throughQt.text);
        qunsetenv("VELMORA_FORCE_SQLITE_MISMATCH");
        QVERIFY(!db.UsesSqliteStatements());
    }

    // The same run and its undo give the same rows either way.
    for (const Database* db : {&direct, &throughQt}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (db == &throughQt)
            environment.insert(QStringLiteral("VELMORA_FORCE_SQLITE_MISMATCH"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        for (const QStringList& arguments :
             {QStringList{"workbook", "--input", Staff, "--database", db->text, "--max-block", "off"},
              QStringList{"undo", "--database", db->text, "--max-block", "off", "--run", "2"},
              QStringList{"undo", "--database", db->text, "--max-block", "off", "--run", "3"}}) {
            process.start(Program, arguments);
            QVERIFY(process.waitForStarted() && process.waitForFinished(120000));
            QVERIFY2(process.exitCode() == ExitDone, process.readAllStandardError().constData());
        }
    }
    const QStringList compared{
        QStringLiteral("SELECT * FROM users ORDER BY \"Login\""),
        QStringLiteral("SELECT \"Login\" FROM login_pas ORDER BY 1"),
        QStringLiteral("SELECT * FROM \"Departments\" ORDER BY 1"),
        QStringLiteral("SELECT * FROM velmora_run_changes ORDER BY run_id, seq"),
        QStringLiteral("SELECT id, mode, created, reactivated, updated, newly_blocked, undo_of, undone_by "
                       "FROM velmora_runs ORDER BY id"),
    };
    for (const QString& sql : compared)
        QCOMPARE(Rows(throughQt, sql), Rows(direct, sql));
    QVERIFY(Rows(direct, QStringLiteral("SELECT count(*) FROM velmora_run_changes WHERE run_id = 4")).value(0).toInt()
            > 0);
}

// velmora-sync as installed links the programs' side of the seam: the
// environment that fails the first statement above changes nothing there.
void TestStatementFaults::TheShippedCommandHasNoSeam()
{
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_FAIL_STATEMENT"), QStringLiteral("1"));
    environment.insert(QStringLiteral("VELMORA_FORCE_SQLITE_MISMATCH"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VELMORA_SYNC_PROGRAM),
                  {"workbook", "--input", Staff, "--database", db.text, "--max-block", "off"});
    QVERIFY(process.waitForStarted() && process.waitForFinished(120000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(process.exitCode() == ExitDone && !err.contains(FaultReached), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestStatementFaults)
#include "TestStatementFaults.moc"
