// The database half of both runs on a real SQLite file and a real
// PostgreSQL server: the plan equals what applying it does, the preview
// writes nothing, the block guard stops before writing, and a failure while
// applying leaves the database exactly as it was.

#include "AccountSynchroniser.h"
#include "ApplyRun.h"
#include "DatabaseUri.h"
#include "RunTexts.h"
#include "SourceRecords.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QElapsedTimer>
#include <QMap>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <algorithm>

#include <sys/resource.h>
#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace {

// The engine names are both data-row tags and switches: Exec and NewDatabase treat anything but
// Postgresql as SQLite, while Rows and Contents treat anything but Sqlite as PostgreSQL, so only
// these two values are used.
const QString Sqlite = QStringLiteral("sqlite");
const QString Postgresql = QStringLiteral("postgresql");
// Lines of the preview's first pane that start with this are dropped before it is compared with
// the applied run's pane, so the preview may add such header lines and the comparison still holds.
const QString PreviewPrefix = QStringLiteral("----- PREVIEW:");

// Seeded accounts; `state` marks each seeded row (runs never write it on an
// update), so a row can be followed through a run.
const QString Seed = QStringLiteral(
    "INSERT INTO \"Departments\" (\"Department\") VALUES ('Sales');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('alee', 'p1');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('Bob', 'p2');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('gone', 'p3');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('fixed', 'p4');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('nullcan', 'p5');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('lonely', 'p6');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('old', 'p7');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('maybe', 'p8');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES ('ACTIVE', 'alee', 'row1', "
    "'Ann Lee', 'yes');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES ('ACTIVE', 'BOB', 'row2', "
    "'Bob King', 'YES');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES ('ACTIVE', 'gone', 'row3', "
    "'Gone Person', 'yes');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES ('ACTIVE', 'fixed', 'row4', "
    "'Fixed Person', 'no');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES ('ACTIVE', 'nullcan', "
    "'row5', 'Null Can', NULL);\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES ('ACTIVE', 'orphan', 'row6', "
    "'Orphan Old', 'yes');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES ('BLOCKED', 'old', 'row7', "
    "'Old Blocked', 'yes');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES ('ACTIVE', 'maybe', 'row8', "
    "'Maybe Person', 'maybe');\n");

// Birth, Telephone and Description are fixed for every record, so the expected rows in
// ServerEndsWhereSqliteEnds ("+1 555 0100", "1980", "from the source") and the description check
// in AnotherWriterIsWaitedForFiveSeconds depend on these values.
RecUser Person(const QString& login, const QString& name, const QString& department,
               const QString& state = QStringLiteral("ACTIVE"))
{
    RecUser user;
    user.Login = login;
    user.FullName = name;
    user.Department = department;
    user.AccountState = state;
    user.Birth = QStringLiteral("1980");
    user.Telephone = QStringLiteral("+1 555 0100");
    user.Description = QStringLiteral("from the source");
    return user;
}

// A source that meets every path of the synchroniser.
SourceRecords MixedSource()
{
    // The records' origins double as the record numbers that FailureText quotes.
    SourceRecords records;
    const QList<RecUser> people{
        Person("alee", "Ann Lee", "sales"),                        // update; department found without case
        Person("bob", "Bob King", "Engineering", "BLOCKED"),       // update; disabled in the directory
        Person("orphan", "Orphan New", "Engineering"),             // users row without login: login added, updated
        Person("newbie", "New Person", "ENGINEERING", "BLOCKED"),  // created
        Person("NEWBIE", "New Person 2", "Ops"),                   // the login just created: updated
        Person("lonely", "Lonely One", "Ops"),                     // login without account: updates nothing
        Person("fixed", "Fixed New", "Sales"),                     // may not be updated
        Person("maybe", "Maybe Person", "Sales"),                  // may be blocked, not updated
    };
    // Origins start at "2": alee is "2", bob "3" and so on up to maybe at "9".
    for (qsizetype i = 0; i < people.size(); ++i)
        records.Append(people[i], QString::number(i + 2));
    // The two skipped counts are not tied to any record; PlanIsWhatApplyingDoes expects
    // Counts.Skipped to be exactly 2, so these two calls and that check must change together.
    records.CountSkipped();
    records.CountSkipped();
    return records;
}

// A second run after MixedSource: the users row that had no login row is
// found by another spelling, a login comes back in other letter cases, and
// values carry what an array literal or a COPY stream must escape.
SourceRecords FollowingSource()
{
    // Newbie's name is the literal text "NULL", which must arrive as text and not as a SQL null.
    // The two "fresh" records make the second update the account the first one creates, within the
    // same run.
    SourceRecords records;
    const QList<RecUser> people{
        Person("ORPHAN", "Orphan \"Quoted\", {braced}", "Engineering"),
        Person("Newbie", "NULL", "ops"),
        Person("alee", "Ann \\ Lee", "Sales", ""),
        Person("old", "Old Back", "Sales"),
        Person("fresh", "", "Fresh, Dept"),
        Person("fresh", "Fresh Again", "Fresh, Dept", "BLOCKED"),
        Person("tabbed", "Tab\tand\nline \\N \\", "Back\\slash\tDept"),
    };
    // Same origin numbering as MixedSource, but with no skipped count.
    for (qsizetype i = 0; i < people.size(); ++i)
        records.Append(people[i], QString::number(i + 2));
    return records;
}

// Apply calls this to word a record's failure. With origin "77", login "nulled" and a reason
// starting "its FullName holds a NUL character", the text begins "record 77 (nulled): its FullName
// holds a NUL character", which NulCharacterRefusedBeforeWriting checks word for word.
QString FailureText(const SourceRecords& records, qsizetype index, const QString& reason)
{
    return QStringLiteral("record %1 (%2): %3")
        .arg(records.Text(index, SourceRecords::Origin), records.Text(index, SourceRecords::Login), reason);
}

// Serves as both the operator question and the progress sink. Confirm records each question it is
// asked and answers with the preset value. Applying passes the count done to onApplying when one
// is set, which RunWhileServerFails uses to strike the server once writing has begun.
struct ScriptedOperator : OperatorQuestion, RunProgress {
    bool Confirm(const QString& text, const QString&, const QString&) override
    {
        // GuardAsksAtTheDefaultLimit counts these entries to tell whether the guard asked at all.
        asked << text;
        return answer;
    }
    void Applying(qsizetype done, qsizetype) override
    {
        if (onApplying)
            onApplying(done);
    }
    // Defaults to declining, so an unplanned question stops the run instead of letting it write.
    bool answer = false;
    QStringList asked;
    // Left empty, progress reports do nothing.
    std::function<void(qsizetype)> onApplying;
};

// What one run wrote and returned.
struct RunOutput {
    // The tests read the first pane as the run's log: its last line is UndoneLine after a failure
    // and the stopped line after a declined guard. The second pane holds lines such as "Orphan
    // New|Engineering|orphan".
    CapturingLogPane memo1;
    CapturingLogPane memo2;
    RunResult result;
    // Holds the message of any VelmoraError thrown by Begin, OpenDatabase or Apply. It stays empty
    // when the run ends normally; when it is set, result keeps its default value.
    QString error;
};

}  // namespace

// Every test makes its own databases through NewDatabase: SQLite files in dir_, or databases on
// the one PostgreSQL server started in initTestCase. Each *_data slot fills the rows for the slot
// of the same name.
class TestApplyRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void PlanIsWhatApplyingDoes_data();
    void PlanIsWhatApplyingDoes();
    void GuardAsksAtTheDefaultLimit_data();
    void GuardAsksAtTheDefaultLimit();
    void MissingColumnChangesNothing_data();
    void MissingColumnChangesNothing();
    void ServerStoppedWhileApplying();
    void ServerFrozenWhileApplying();
    void DiskFullWhileApplying();
    void AnotherWriterIsWaitedForFiveSeconds_data();
    void AnotherWriterIsWaitedForFiveSeconds();
    void ServerEndsWhereSqliteEnds_data();
    void ServerEndsWhereSqliteEnds();
    void RefusedStatementChangesNothing_data();
    void RefusedStatementChangesNothing();
    void NulCharacterRefusedBeforeWriting_data();
    void NulCharacterRefusedBeforeWriting();

private:
    // Fills the engine/directory table shared by the tests that run on both engines.
    static void AddRows(bool withPolicies);
    QString NewDatabase(const QString& engine);
    void Exec(const QString& engine, const QString& text, const QString& statements);
    QStringList Contents(const QString& engine, const QString& text);
    QStringList Rows(const QString& engine, const QString& text, const QString& sql);
    RunOutput Run(const QString& text, const SynchroniserPolicy& policy, const SourceRecords& records,
                  RunOptions options);
    // Another program's open write transaction on the database, which
    // changed one account and ends (commits) after holdMs.
    std::thread HoldWriteLock(const QString& engine, const QString& text, int holdMs);
    // What the runs wrote, in an order that does not depend on the engine
    // (nor on the order of a table's rows, which a server changes as it
    // updates them); passwords the run drew are shown as "drawn".
    QStringList Written(const QString& engine, const QString& text);
    RunOutput RunWhileServerFails(const std::function<void()>& fail, int databaseTimeoutMs, QStringList& before,
                                  QString& text, qint64& tookMs);

    // Holds the SQLite files. QTemporaryDir removes the folder with the test object.
    QTemporaryDir dir_;
    PostgresTestServer postgres_;
    // Makes every database name unique (applyrun1, applyrun2, ...) across all tests, since the one
    // server keeps every database made during the class.
    int databases_ = 0;
};

void TestApplyRun::initTestCase()
{
    // The PostgreSQL option fsync=off skips flushing to disk; these databases are thrown away.
    // QFAIL returns from initTestCase, so a server that cannot start fails the whole class.
    QVERIFY(dir_.isValid());
    try {
        postgres_.Start({QStringLiteral("fsync=off")});
    } catch (const std::exception& error) {
        QFAIL(error.what());
    }
}

void TestApplyRun::cleanupTestCase()
{
    // ServerStoppedWhileApplying restarts the server after stopping it, so the server is still
    // running here.
    postgres_.Stop();
}

void TestApplyRun::AddRows(bool withPolicies)
{
    // Rows with policies: sqlite/directory, sqlite/spreadsheet, postgresql/directory,
    // postgresql/spreadsheet. Without policies there are only the two directory rows, and a test
    // may then fetch just the engine.
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("directory");
    for (const QString& engine : {Sqlite, Postgresql}) {
        QTest::newRow(qPrintable(engine + "/directory")) << engine << true;
        if (withPolicies)
            QTest::newRow(qPrintable(engine + "/spreadsheet")) << engine << false;
    }
}

QString TestApplyRun::NewDatabase(const QString& engine)
{
    // The counter is incremented first, so the first name is applyrun1.
    const QString name = QStringLiteral("applyrun%1").arg(++databases_);
    if (engine == Postgresql) {
        // For PostgreSQL the returned text is a URI whose last path segment is the database name;
        // Exec, Rows and HoldWriteLock take it back out with section(u'/', -1). For SQLite the
        // text is the file path itself.
        postgres_.CreateDatabase(name);
        return postgres_.Uri(name);
    }
    const QString path = dir_.filePath(name + QStringLiteral(".sqlite"));
    CreateSqliteUserDatabase(path);
    return path;
}

void TestApplyRun::Exec(const QString& engine, const QString& text, const QString& statements)
{
    // section(u'/', -1) keeps what follows the last slash: a URI ending in "/applyrun3" gives
    // "applyrun3".
    if (engine == Postgresql)
        postgres_.Execute(text.section(u'/', -1), statements);
    else
        ExecuteSqlite(text, statements);
}

QStringList TestApplyRun::Rows(const QString& engine, const QString& text, const QString& sql)
{
    // The text is passed to the SQLite helpers as the path unchanged.
    if (engine == Sqlite)
        return QuerySqliteRows(text, sql);
    return postgres_.Rows(text.section(u'/', -1), sql);
}

// Everything the database holds: SQLite's dump, or every row of the three
// tables of PostgreSQL in a fixed order.
QStringList TestApplyRun::Contents(const QString& engine, const QString& text)
{
    // The SQLite dump covers every table. For PostgreSQL only these three tables are read, so the
    // run tables are left out here, and tests that must see those use Written.
    if (engine == Sqlite)
        return QuerySqliteDump(text);
    QStringList contents;
    // Each query is first built with "ORDER BY 1, 2", which the replace narrows to "ORDER BY 1"
    // for the only quoted table name, Departments. This keeps the row order fixed, so two calls
    // can be compared list to list.
    for (const QString& table :
         {QStringLiteral("login_pas"), QStringLiteral("users"), QStringLiteral("\"Departments\"")})
        contents << Rows(
            engine, text,
            QStringLiteral("SELECT * FROM %1 ORDER BY 1, 2")
                .arg(table)
                .replace(QStringLiteral("ORDER BY 1, 2"),
                         table.contains(u'"') ? QStringLiteral("ORDER BY 1") : QStringLiteral("ORDER BY 1, 2")));
    return contents;
}

RunOutput TestApplyRun::Run(const QString& text, const SynchroniserPolicy& policy, const SourceRecords& records,
                            RunOptions options)
{
    // A new synchroniser and ApplyRun are built on each call, so successive runs share nothing but
    // the database.
    RunOutput output;
    CapturingMessages messages;
    AccountSynchroniser synchroniser(policy);
    ApplyRun run(synchroniser, output.memo1, output.memo2, options);
    try {
        // The order is Begin, then OpenDatabase, then Apply. If the database cannot be opened, the
        // gathered messages become the error, prefixed "not found: ".
        run.Begin();
        if (!run.OpenDatabase(text, messages))
            throw VelmoraError(QStringLiteral("not found: ") + messages.texts.join(u' '));
        output.result = run.Apply(records, FailureText);
    } catch (const VelmoraError& error) {
        output.error = error.Message();
    }
    return output;
}

void TestApplyRun::PlanIsWhatApplyingDoes_data()
{
    AddRows(true);
}

void TestApplyRun::PlanIsWhatApplyingDoes()
{
    // The same seed and source are used for both policies; only the expected blocks and counts
    // differ between the rows.
    QFETCH(QString, engine);
    QFETCH(bool, directory);
    const SynchroniserPolicy& policy = directory ? SynchroniserPolicy::Directory : SynchroniserPolicy::Spreadsheet;
    const QString text = NewDatabase(engine);
    Exec(engine, text, Seed);
    const SourceRecords records = MixedSource();
    // Ordered by state, so index i before and after the runs is the same seeded row (row1 to
    // row8).
    const QString seededRows = QStringLiteral(
        "SELECT state, \"Login\", account_state FROM users "
        "WHERE state LIKE 'row%' ORDER BY state");
    const QStringList rowsBefore = Rows(engine, text, seededRows);
    const QStringList before = Contents(engine, text);
    // Kept so that the departments created can be checked against the count the run reports.
    const int departmentsBefore = Rows(engine, text, QStringLiteral("SELECT * FROM \"Departments\"")).size();

    RunOptions options;
    // The preview runs first, on the seeded database, and must leave Contents exactly as it was.
    options.Preview = true;
    const RunOutput preview = Run(text, policy, records, options);
    QVERIFY2(preview.error.isEmpty(), qPrintable(preview.error));
    QCOMPARE(preview.result.Outcome, RunOutcome::Previewed);
    QCOMPARE(Contents(engine, text), before);

    options.Preview = false;
    // The real run uses the same records on the database the preview left untouched, so both plan
    // the same changes.
    const RunOutput applied = Run(text, policy, records, options);
    QVERIFY2(applied.error.isEmpty(), qPrintable(applied.error));
    QCOMPARE(applied.result.Outcome, RunOutcome::Done);

    // The preview said what the run then did, line for line.
    QStringList wouldBe = preview.memo1.lines;
    // The preview's first pane, with its header lines removed, ends with one line per newly
    // blocked login. Those last lines are cut off, so with three blocked logins the three final
    // lines go, and the rest must equal the applied run's pane line for line.
    wouldBe.erase(std::remove_if(wouldBe.begin(), wouldBe.end(),
                                 [](const QString& line) { return line.startsWith(PreviewPrefix); }),
                  wouldBe.end());
    const QStringList blockedList = wouldBe.mid(wouldBe.size() - preview.result.NewlyBlockedLogins.size());
    wouldBe = wouldBe.mid(0, wouldBe.size() - blockedList.size());
    QCOMPARE(wouldBe, applied.memo1.lines);
    // The preview's second pane has one extra line at each end; mid(1, size - 2) compares only the
    // lines between them.
    QCOMPARE(preview.memo2.lines.mid(1, preview.memo2.lines.size() - 2), applied.memo2.lines);
    QCOMPARE(preview.result.Counts.Created, applied.result.Counts.Created);
    QCOMPARE(preview.result.Counts.Updated, applied.result.Counts.Updated);
    QCOMPARE(preview.result.Counts.DepartmentsCreated, applied.result.Counts.DepartmentsCreated);
    QCOMPARE(preview.result.NewlyBlockedLogins, applied.result.NewlyBlockedLogins);

    // And the database holds exactly that: the seeded rows that went from
    // another state to BLOCKED, the rows and departments created.
    const QStringList rowsAfter = Rows(engine, text, seededRows);
    QCOMPARE(rowsAfter.size(), rowsBefore.size());
    QStringList newlyBlocked;
    // A row counts as newly blocked when its "state|Login|account_state" text ends in |BLOCKED
    // after the run but not before. For example "row2|BOB|ACTIVE" becomes "row2|BOB|BLOCKED", and
    // section 1 gives BOB. row7 (old) was BLOCKED already, so it is not counted.
    for (qsizetype i = 0; i < rowsBefore.size(); ++i) {
        if (!rowsBefore[i].endsWith(QStringLiteral("|BLOCKED")) && rowsAfter[i].endsWith(QStringLiteral("|BLOCKED")))
            newlyBlocked << rowsBefore[i].section(u'|', 1, 1);
    }
    QStringList planned = applied.result.NewlyBlockedLogins;
    planned.sort();
    newlyBlocked.sort();
    QCOMPARE(planned, newlyBlocked);
    // gone and maybe have no source record and are blocked under both policies; BOB is blocked
    // only when the directory disables him. nullcan also has no source record, yet with its NULL
    // can_update it is expected to stay unblocked.
    QCOMPARE(newlyBlocked, directory ? QStringList({"BOB", "gone", "maybe"}) : QStringList({"gone", "maybe"}));
    // An account the run creates carries the state OFFLINE, while seeded rows carry row1 to row8,
    // so counting OFFLINE rows counts the created accounts; value(0) takes the single count row.
    QCOMPARE(Rows(engine, text, QStringLiteral("SELECT count(*) FROM users WHERE state = 'OFFLINE'")).value(0),
             QString::number(applied.result.Counts.Created));
    QCOMPARE(applied.result.Counts.Created, 1);
    // alee, orphan (its missing login row added) and Bob, whom the workbook
    // does not disable, updated; lonely (no account) and fixed (never
    // touched) as they were.
    QCOMPARE(applied.result.Counts.Updated, directory ? 2 : 3);
    // orphan keeps its one users row, now with a login row and a password,
    // and is told in the "New:" pane as a new login is.
    QCOMPARE(Rows(engine, text, QStringLiteral("SELECT state, \"FullName\" FROM users WHERE \"Login\" = 'orphan'")),
             QStringList{"row6|Orphan New"});
    QCOMPARE(Rows(engine, text, QStringLiteral("SELECT count(*) FROM login_pas WHERE \"Login\" = 'orphan' "
                                               "AND length(password) > 0")),
             QStringList{"1"});
    QVERIFY2(applied.memo2.lines.contains(QStringLiteral("Orphan New|Engineering|orphan")),
             qPrintable(applied.memo2.lines.join(u'\n')));
    // The two unchanged records are lonely and fixed.
    QCOMPARE(applied.result.Counts.Unchanged, 2);
    QCOMPARE(applied.result.Counts.Reactivated, 0);
    // Both skipped records come from the two CountSkipped calls in MixedSource.
    QCOMPARE(applied.result.Counts.Skipped, 2);
    QCOMPARE(Rows(engine, text, QStringLiteral("SELECT * FROM \"Departments\"")).size(),
             departmentsBefore + applied.result.Counts.DepartmentsCreated);
    // A new account takes the directory's state; the second record of the
    // same login then updated it.
    QCOMPARE(
        Rows(engine, text, QStringLiteral("SELECT \"FullName\", account_state FROM users WHERE \"Login\" = 'newbie'")),
        QStringList{"New Person 2|ACTIVE"});
}

void TestApplyRun::GuardAsksAtTheDefaultLimit_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("accounts");
    QTest::addColumn<int>("kept");
    QTest::addColumn<bool>("answer");
    for (const QString& engine : {Sqlite, Postgresql}) {
        // 20 accounts with 5 kept in the source means 15 blocks, more than 10, so the operator is
        // asked. 100 with 95 kept means 5 blocks, so there is no question and the answer is never
        // used.
        QTest::newRow(qPrintable(engine + "/15 of 20, declined")) << engine << 20 << 5 << false;
        QTest::newRow(qPrintable(engine + "/15 of 20, confirmed")) << engine << 20 << 5 << true;
        QTest::newRow(qPrintable(engine + "/5 of 100, not asked")) << engine << 100 << 95 << false;
    }
}

void TestApplyRun::GuardAsksAtTheDefaultLimit()
{
    QFETCH(QString, engine);
    QFETCH(int, accounts);
    QFETCH(int, kept);
    QFETCH(bool, answer);
    const QString text = NewDatabase(engine);
    QString seed;
    SourceRecords records;
    // Accounts u0 to u(accounts-1) are seeded, but only the first `kept` get a source record; the
    // rest have none and would be blocked. Their origins are empty because no failure text is
    // expected.
    for (int i = 0; i < accounts; ++i) {
        const QString login = QStringLiteral("u%1").arg(i);
        seed += QStringLiteral(
                    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('%1', 'x');\n"
                    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) "
                    "VALUES ('ACTIVE', '%1', 'ONLINE', 'Person %2', 'yes');\n")
                    .arg(login)
                    .arg(i);
        if (i < kept)
            records.Append(Person(login, QStringLiteral("Person %1").arg(i), QStringLiteral("Sales")), QString());
    }
    Exec(engine, text, seed);
    const QStringList before = Contents(engine, text);

    ScriptedOperator person;
    person.answer = answer;
    RunOptions options;
    options.Question = &person;
    // The block limit is left at its default, which this test expects to trip above 10 blocks.
    const RunOutput output = Run(text, SynchroniserPolicy::Spreadsheet, records, options);
    QVERIFY2(output.error.isEmpty(), qPrintable(output.error));

    // 20 - 5 = 15 > 10 trips the guard; 100 - 95 = 5 does not.
    const bool trips = accounts - kept > 10;
    QCOMPARE(person.asked.size(), trips ? 1 : 0);
    const bool applied = !trips || answer;
    QCOMPARE(output.result.Outcome, applied ? RunOutcome::Done : RunOutcome::Refused);
    // The planned count of blocks is reported even when the operator declines and nothing is
    // written.
    QCOMPARE(output.result.Counts.NewlyBlocked, accounts - kept);
    if (!applied) {
        // A declined guard must write the stopped line last and leave the database byte for byte
        // as seeded.
        QCOMPARE(output.memo1.lines.last(), BlockGuardTexts::StoppedLine());
        QCOMPARE(Contents(engine, text), before);
    } else {
        QCOMPARE(Rows(engine, text, QStringLiteral("SELECT count(*) FROM users WHERE account_state = 'BLOCKED'")),
                 QStringList{QString::number(accounts - kept)});
    }
}

void TestApplyRun::MissingColumnChangesNothing_data()
{
    AddRows(false);
}

void TestApplyRun::MissingColumnChangesNothing()
{
    QFETCH(QString, engine);
    const QString text = NewDatabase(engine);
    Exec(engine, text, Seed);
    // The run needs the Telephone column; without it, it must stop with an error that names the
    // column, after only the load line, and write nothing.
    Exec(engine, text, QStringLiteral("ALTER TABLE users DROP COLUMN \"Telephone\";\n"));
    const QStringList before = Contents(engine, text);

    const RunOutput output = Run(text, SynchroniserPolicy::Directory, MixedSource(), RunOptions{});
    QVERIFY2(output.error.contains(QStringLiteral("no column \"Telephone\"")), qPrintable(output.error));
    QCOMPARE(output.memo1.lines, QStringList{RunTexts::DataBaseLoadOk});
    QCOMPARE(Contents(engine, text), before);
}

// Runs the mixed source into a fresh PostgreSQL database, doing `fail` to
// the server once the first writes are made; returns what the run said and
// how long it took.
RunOutput TestApplyRun::RunWhileServerFails(const std::function<void()>& fail, int databaseTimeoutMs,
                                            QStringList& before, QString& text, qint64& tookMs)
{
    // The database, its contents before the run and the run's duration come back through the
    // reference parameters, because the caller needs them after the server has been stopped or
    // frozen.
    text = NewDatabase(Postgresql);
    Exec(Postgresql, text, Seed);
    before = Contents(Postgresql, text);
    ScriptedOperator person;
    bool failed = false;
    // std::exchange sets failed and returns its old value: the first progress report sees false
    // and calls fail, and every later one sees true and skips it. The server is therefore struck
    // exactly once.
    person.onApplying = [&fail, &failed](qsizetype) {
        if (!std::exchange(failed, true))
            fail();
    };
    RunOptions options;
    options.Progress = &person;
    // 0 is passed by ServerStoppedWhileApplying and 1500 by ServerFrozenWhileApplying, whose
    // message must then speak of 1.5 seconds.
    options.DatabaseTimeoutMs = databaseTimeoutMs;
    QElapsedTimer clock;
    clock.start();
    // person and fail are captured by reference, and both outlive this call, since Run returns
    // before this function does.
    RunOutput output = Run(text, SynchroniserPolicy::Directory, MixedSource(), options);
    tookMs = clock.elapsed();
    return output;
}

void TestApplyRun::ServerStoppedWhileApplying()
{
    QStringList before;
    QString text;
    qint64 took = 0;
    // The server is restarted at once, before Contents reads it and before later tests and
    // cleanupTestCase use it.
    const RunOutput output = RunWhileServerFails([this] { postgres_.Stop(); }, 0, before, text, took);
    postgres_.Restart();

    QVERIFY2(output.error.contains(QStringLiteral("the connection to the server was lost")), qPrintable(output.error));
    QVERIFY2(output.error.endsWith(ApplyRun::NothingChangedSentence()), qPrintable(output.error));
    QCOMPARE(output.memo1.lines.last(), ApplyRun::UndoneLine());
    QCOMPARE(Contents(Postgresql, text), before);
}

void TestApplyRun::ServerFrozenWhileApplying()
{
    QStringList before;
    QString text;
    qint64 took = 0;
    // The 1500 ms database timeout is what must end the wait on a frozen server; took < 10000
    // shows the run did not hang on it.
    const RunOutput output = RunWhileServerFails([this] { postgres_.Freeze(); }, 1500, before, text, took);
    // Thawed before the checks, which read the same server.
    postgres_.Thaw();

    QVERIFY2(output.error.contains(QStringLiteral("did not answer within 1.5 seconds")), qPrintable(output.error));
    QVERIFY2(output.error.endsWith(ApplyRun::NothingChangedSentence()), qPrintable(output.error));
    QVERIFY2(took < 10000, qPrintable(QString::number(took)));
    QCOMPARE(output.memo1.lines.last(), ApplyRun::UndoneLine());
    // The server finds the connection gone and undoes its transaction.
    QVERIFY(QTest::qWaitFor([&] { return Contents(Postgresql, text) == before; }, 10000));
}

void TestApplyRun::DiskFullWhileApplying()
{
    const QString text = NewDatabase(Sqlite);
    Exec(Sqlite, text, Seed);
    const QStringList before = Contents(Sqlite, text);
    SourceRecords records;
    // 3000 records with 400-character names carry at least 1,200,000 characters, far past the 256
    // KiB file size limit set below.
    const QString longName = QString(400, u'x');
    for (int i = 0; i < 3000; ++i)
        records.Append(Person(QStringLiteral("new%1").arg(i), longName, QStringLiteral("Sales")), QString());

    // No file of this process may grow past 256 KiB: the database's pages
    // and its journal hit that limit halfway through the run.
    rlimit saved{};
    // RLIMIT_FSIZE covers every file the process writes, the test's own files included, so it is
    // restored straight after Run and before Contents reads the database.
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ would by default end the process when a file passes the limit; ignored, the write
    // fails instead and the run sees an error.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 256 * 1024;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    RunOptions options;
    // With the guard off, no question can stop the run before it writes.
    options.Limit = BlockLimit::Off();
    const RunOutput output = Run(text, SynchroniserPolicy::Spreadsheet, records, options);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    // The whole run waits in the cache for its commit, so that is where the
    // limit strikes (SQLite reports the short write as an I/O error).
    QVERIFY2(output.error.startsWith(QStringLiteral("Cannot save the changes")), qPrintable(output.error));
    QVERIFY2(output.error.endsWith(ApplyRun::NothingChangedSentence()), qPrintable(output.error));
    QCOMPARE(output.memo1.lines.last(), ApplyRun::UndoneLine());
    QCOMPARE(Contents(Sqlite, text), before);
}

std::thread TestApplyRun::HoldWriteLock(const QString& engine, const QString& text, int holdMs)
{
    // The promise is fulfilled once the writer has tried to take its lock, so the caller's run
    // starts only while that transaction is open. It is fulfilled even when the attempt failed, so
    // lockedFuture.wait() cannot hang.
    std::promise<void> locked;
    std::future<void> lockedFuture = locked.get_future();
    std::thread holder([this, engine, text, holdMs, locked = std::move(locked)]() mutable {
        // A fresh UUID name keeps this connection apart from every other QSqlDatabase connection
        // in the process.
        const QString name = QUuid::createUuid().toString();
        {
            // The connection and the query live in an inner scope so that both are destroyed
            // before removeDatabase, which Qt requires of a connection that is to be removed.
            QSqlDatabase db = QSqlDatabase::addDatabase(engine == Sqlite ? "QSQLITE" : "QPSQL", name);
            if (engine == Sqlite) {
                db.setDatabaseName(text);
            } else {
                db.setHostName(QStringLiteral("127.0.0.1"));
                db.setPort(postgres_.Port());
                db.setUserName(postgres_.User());
                db.setPassword(postgres_.Password());
                db.setDatabaseName(text.section(u'/', -1));
            }
            QSqlQuery query(db);
            // For SQLite, BEGIN IMMEDIATE takes the write lock at once. For PostgreSQL, the UPDATE
            // locks alee's row until COMMIT.
            const bool ok = db.open() && query.exec(engine == Sqlite ? "BEGIN IMMEDIATE" : "BEGIN")
                            && query.exec(
                                "UPDATE users SET \"Description\" = 'edited elsewhere' "
                                "WHERE \"Login\" = 'alee'");
            locked.set_value();
            if (ok) {
                // The lock is held for holdMs and then committed, so the writer's edit stays in
                // the database.
                std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
                query.exec(QStringLiteral("COMMIT"));
            }
        }
        QSqlDatabase::removeDatabase(name);
    });
    lockedFuture.wait();
    // The caller must join the returned thread before it ends.
    return holder;
}

void TestApplyRun::AnotherWriterIsWaitedForFiveSeconds_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("applied");
    for (const QString& engine : {Sqlite, Postgresql}) {
        // The run waits at most five seconds: a 1000 ms writer ends within that wait, while a 9000
        // ms writer outlasts it.
        QTest::newRow(qPrintable(engine + ", writer ends within the wait")) << engine << 1000 << true;
        QTest::newRow(qPrintable(engine + ", writer outlasts the wait")) << engine << 9000 << false;
    }
}

// A run meets another writer before its snapshot: it waits for it (at most
// five seconds, on either engine), then either applies on top of the
// writer's change or stops with nothing changed, saying why.
void TestApplyRun::AnotherWriterIsWaitedForFiveSeconds()
{
    QFETCH(QString, engine);
    QFETCH(int, holdMs);
    QFETCH(bool, applied);
    const QString text = NewDatabase(engine);
    Exec(engine, text, Seed);
    const QString edited = QStringLiteral("alee|edited elsewhere");
    const QString accountSql = QStringLiteral("SELECT \"Login\", \"Description\" FROM users WHERE \"Login\" = 'alee'");

    std::thread holder = HoldWriteLock(engine, text, holdMs);
    // Read while the writer's transaction is open; the writer's change is not committed yet, so
    // this shows the seeded states.
    const QStringList before = Rows(engine, text, QStringLiteral("SELECT account_state FROM users ORDER BY \"Login\""));
    QElapsedTimer clock;
    clock.start();
    RunOptions options;
    options.Limit = BlockLimit::Off();
    const RunOutput output = Run(text, SynchroniserPolicy::Directory, MixedSource(), options);
    const qint64 took = clock.elapsed();
    // Joined before the checks, so the 9000 ms writer has committed its edit, which the refused
    // case then expects to find alone.
    holder.join();

    if (applied) {
        QVERIFY2(output.error.isEmpty(), qPrintable(output.error));
        QCOMPARE(output.result.Outcome, RunOutcome::Done);
        // The run's own description replaced the writer's, which it saw.
        QCOMPARE(Rows(engine, text, accountSql), QStringList{QStringLiteral("alee|from the source")});
    } else {
        QVERIFY2(output.error.contains(QStringLiteral("locked for more than 5 seconds")), qPrintable(output.error));
        // The run must give up at about five seconds: no sooner than 4.5 s and well before the
        // writer's 9 s.
        QVERIFY2(took >= 4500 && took < 8000, qPrintable(QString::number(took)));
        QCOMPARE(Rows(engine, text, accountSql), QStringList{edited});
        QCOMPARE(Rows(engine, text, QStringLiteral("SELECT account_state FROM users ORDER BY \"Login\"")), before);
    }
}

QStringList TestApplyRun::Written(const QString& engine, const QString& text)
{
    // Each query puts a tag ('users', 'login', 'department', 'change', 'run') in its first column,
    // and the whole list is sorted, so neither engine nor row order changes the result. The seeded
    // passwords p1 to p8 start with "p".
    const QStringList queries{
        QStringLiteral("SELECT 'users', account_state, \"Login\", state, \"FullName\", \"Department\", "
                       "\"Telephone\", \"Email\", \"JobTitle\", \"Birth\", can_update, \"Description\" FROM users"),
        QStringLiteral("SELECT 'login', \"Login\", CASE WHEN password LIKE 'p%' THEN password ELSE 'drawn' END "
                       "FROM login_pas"),
        QStringLiteral("SELECT 'department', \"Department\" FROM \"Departments\""),
        QStringLiteral("SELECT 'change', login, change, before_account_state, before_fullname, "
                       "before_department, before_description, after_account_state, after_fullname, "
                       "after_department, after_telephone, after_description, after_state, after_can_update "
                       "FROM velmora_run_changes"),
        QStringLiteral("SELECT 'run', created, reactivated, updated, unchanged, newly_blocked, skipped, "
                       "departments_created FROM velmora_runs")};
    QStringList rows;
    for (const QString& query : queries)
        rows << Rows(engine, text, query);
    // Sorting puts every row of the same table together, ordered by its text.
    rows.sort();
    return rows;
}

// A server takes a run's writes as COPY streams and a few statements over
// arrays, SQLite one statement a record: both end with the same rows and the
// same journal.
void TestApplyRun::ServerEndsWhereSqliteEnds_data()
{
    QTest::addColumn<bool>("directory");
    QTest::newRow("directory") << true;
    QTest::newRow("spreadsheet") << false;
}

void TestApplyRun::ServerEndsWhereSqliteEnds()
{
    QFETCH(bool, directory);
    const SynchroniserPolicy& policy = directory ? SynchroniserPolicy::Directory : SynchroniserPolicy::Spreadsheet;
    RunOptions options;
    options.Limit = BlockLimit::Off();
    QMap<QString, QStringList> written;
    // Each engine gets the same two runs in the same order, MixedSource then FollowingSource, on a
    // fresh seeded database.
    for (const QString& engine : {Sqlite, Postgresql}) {
        const QString text = NewDatabase(engine);
        Exec(engine, text, Seed);
        for (const SourceRecords& records : {MixedSource(), FollowingSource()}) {
            const RunOutput output = Run(text, policy, records, options);
            QVERIFY2(output.error.isEmpty(), qPrintable(output.error));
            QCOMPARE(output.result.Outcome, RunOutcome::Done);
        }
        written[engine] = Written(engine, text);
    }
    // Every written row and every run-table row must match between engines, drawn passwords aside.
    QCOMPARE(written[Postgresql], written[Sqlite]);
    // The rows the arrays and the streams must carry whole.
    QVERIFY(written[Sqlite].contains(
        QStringLiteral("users|ACTIVE|orphan|row6|Orphan \"Quoted\", {braced}|Engineering|+1 555 0100|||1980|yes|%1")
            .arg(directory ? QStringLiteral("from the source") : QStringLiteral("<null>"))));
    // orphan is spelled ORPHAN in the second run, yet it still has exactly one users row.
    QCOMPARE(written[Sqlite].filter(QStringLiteral("users|ACTIVE|orphan|")).size(), 1);
    QVERIFY(written[Sqlite].contains(QStringLiteral("login|orphan|drawn")));
    QVERIFY(written[Sqlite].contains(QStringLiteral("department|Fresh, Dept")));
    // A backslash and a tab in a department name must come back whole on both engines.
    QVERIFY(written[Sqlite].contains(QStringLiteral("department|Back\\slash\tDept")));
    QVERIFY(std::any_of(written[Sqlite].cbegin(), written[Sqlite].cend(), [](const QString& row) {
        return row.startsWith(QStringLiteral("users|ACTIVE|tabbed|OFFLINE|Tab\tand\nline \\N \\|"));
    }));
}

// A statement the database refuses ends the run with nothing changed, also
// when the writes go out together.
void TestApplyRun::RefusedStatementChangesNothing_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("condition");
    for (const QString& engine : {Sqlite, Postgresql}) {
        // Each row refuses one statement, so that every kind of write is tried: the Ops
        // department, newbie's login, newbie's account, the update of alee, and the run-table row
        // for gone.
        const auto add = [&engine](const char* name, const char* event, const char* condition) {
            QTest::newRow(qPrintable(engine + u'/' + QLatin1String(name))) << engine << event << condition;
        };
        add("department", "INSERT ON \"Departments\"", "NEW.\"Department\" = 'Ops'");
        add("login", "INSERT ON login_pas", "NEW.\"Login\" = 'newbie'");
        add("account", "INSERT ON users", "NEW.\"Login\" = 'newbie'");
        add("update", "UPDATE ON users", "NEW.\"FullName\" = 'Ann Lee' AND NEW.account_state = 'ACTIVE'");
        add("journal", "INSERT ON velmora_run_changes", "NEW.login = 'gone'");
    }
}

void TestApplyRun::RefusedStatementChangesNothing()
{
    QFETCH(QString, engine);
    QFETCH(QString, event);
    QFETCH(QString, condition);
    const QString text = NewDatabase(engine);
    Exec(engine, text, Seed);
    // The trigger is written in each engine's dialect, SQLite's RAISE(ABORT) or a plpgsql
    // exception, but both give the same message, which is what the checks look for.
    if (engine == Sqlite) {
        Exec(engine, text,
             QStringLiteral("CREATE TRIGGER refuse BEFORE %1 WHEN %2 BEGIN SELECT RAISE(ABORT, 'refused by the "
                            "database owner'); END;")
                 .arg(event, condition));
    } else {
        Exec(engine, text,
             QStringLiteral("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                            "'refused by the database owner'; END $$;\n"
                            "CREATE TRIGGER refuse BEFORE %1 FOR EACH ROW WHEN (%2) EXECUTE FUNCTION refuse();")
                 .arg(event, condition));
    }
    // Written includes the run tables, so the final comparison also shows that no run-table row
    // was kept.
    const QStringList before = Written(engine, text);
    RunOptions options;
    options.Limit = BlockLimit::Off();
    const RunOutput output = Run(text, SynchroniserPolicy::Directory, MixedSource(), options);
    QVERIFY2(output.error.contains(QStringLiteral("refused by the database owner")), qPrintable(output.error));
    QVERIFY2(output.error.endsWith(ApplyRun::NothingChangedSentence()), qPrintable(output.error));
    // The server quotes the line it refused; the new login's password is masked.
    if (engine == Postgresql && event.contains(QLatin1String("login_pas"))) {
        // The server's error quotes the refused COPY line, login and password separated by a tab;
        // the password must appear only as the mask. The mask is escaped because it is matched as
        // a regular expression.
        const QRegularExpression masked(QStringLiteral("COPY login_pas, line \\d+: \"newbie\t%1\"\n")
                                            .arg(QRegularExpression::escape(DatabaseUri::SecretMask())));
        QVERIFY2(output.error.contains(masked), qPrintable(output.error));
    }
    QCOMPARE(output.memo1.lines.last(), ApplyRun::UndoneLine());
    QCOMPARE(Written(engine, text), before);
}

// A NUL in a source value: SQLite would keep it, PostgreSQL refuse it. Both
// refuse it before anything is written, naming the record and the column.
void TestApplyRun::NulCharacterRefusedBeforeWriting_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("column");
    QTest::addColumn<bool>("preview");
    for (const QString& engine : {Sqlite, Postgresql}) {
        // Five columns on the applying run, plus a preview row on JobTitle, which shows that the
        // preview refuses the NUL as well.
        for (const char* column : {"Login", "FullName", "Department", "Email", "Description"})
            QTest::addRow("%s/%s", qPrintable(engine), column) << engine << QString::fromLatin1(column) << false;
        QTest::addRow("%s/preview", qPrintable(engine)) << engine << QStringLiteral("JobTitle") << true;
    }
}

void TestApplyRun::NulCharacterRefusedBeforeWriting()
{
    QFETCH(QString, engine);
    QFETCH(QString, column);
    QFETCH(bool, preview);
    const QString text = NewDatabase(engine);
    Exec(engine, text, Seed);
    const QStringList before = Written(engine, text);

    RecUser nul = Person(QStringLiteral("nulled"), QStringLiteral("Nul Person"), QStringLiteral("Ops"));
    // QChar(u'\0') puts a real NUL inside the QString, with "after" following it, so the value
    // does not end at the NUL.
    const QString value = QStringLiteral("before") + QChar(u'\0') + QStringLiteral("after");
    // Maps each column name to the member to overwrite; JobTitle is used only by the preview row.
    const QMap<QString, QString*> fields{{"Login", &nul.Login},          {"FullName", &nul.FullName},
                                         {"Department", &nul.Department}, {"Email", &nul.Email},
                                         {"JobTitle", &nul.JobTitle},     {"Description", &nul.Description}};
    *fields.value(column) = value;
    SourceRecords records = MixedSource();
    // The NUL record comes after the whole MixedSource and before a clean record 78, so the
    // refusal must come before any write, not just at the bad record.
    records.Append(nul, QStringLiteral("77"));
    records.Append(Person(QStringLiteral("after"), QStringLiteral("After Nul"), QStringLiteral("Ops")),
                   QStringLiteral("78"));

    RunOptions options;
    options.Limit = BlockLimit::Off();
    options.Preview = preview;
    const RunOutput output = Run(text, SynchroniserPolicy::Directory, records, options);
    // When the login itself holds the NUL, the message quotes that login, NUL included.
    const QString login = column == QLatin1String("Login") ? value : QStringLiteral("nulled");
    QVERIFY2(output.error.startsWith(QStringLiteral("record 77 (%1): its %2 holds a NUL character").arg(login, column)),
             qPrintable(output.error));
    QVERIFY2(output.error.endsWith(QStringLiteral("nothing was changed.")), qPrintable(output.error));
    QCOMPARE(Written(engine, text), before);
}

// Runs the tests under QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestApplyRun)
#include "TestApplyRun.moc"
