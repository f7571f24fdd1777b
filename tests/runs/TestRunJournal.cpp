// The run journal: what a run records equals what it changed, undo takes it
// back (and an undo of the undo redoes it), on SQLite and a real
// PostgreSQL; failed runs, retention, old databases, newer layouts and the
// source guard on SQLite.

#include "AccountSynchroniser.h"
#include "ApplyRun.h"
#include "RunHistory.h"
#include "SourceRecords.h"
#include "TestSupport.h"
#include "UndoRun.h"
#include "VelmoraError.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtConcurrent>

#include <map>

namespace {

const QString Sqlite = QStringLiteral("sqlite");
const QString Postgresql = QStringLiteral("postgresql");

// Six accounts, each with a password row and a users row. alee has a NULL Telephone, bob an empty
// one, gone is absent from DirectorySource, fixed has can_update 'no' and old is BLOCKED. The
// closing UPDATE gives carl exactly what Person("carl", "Carl Same") holds, so a directory run
// counts carl as unchanged.
const QString Seed = QStringLiteral(
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('alee', 'p1');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('bob', 'p2');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('gone', 'p3');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('fixed', 'p4');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('old', 'p5');\n"
    "INSERT INTO login_pas (\"Login\", \"password\") VALUES ('carl', 'p6');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Telephone\", can_update) VALUES "
    "('ACTIVE', 'alee', 'ONLINE', 'Ann Lee', NULL, 'yes');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Telephone\", can_update) VALUES "
    "('ACTIVE', 'bob', 'OFFLINE', 'Bob King', '', 'yes');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Telephone\", can_update) VALUES "
    "('ACTIVE', 'gone', 'OFFLINE', 'Gone Person', NULL, 'yes');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Telephone\", can_update) VALUES "
    "('ACTIVE', 'fixed', 'OFFLINE', 'Fixed Person', NULL, 'no');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Telephone\", can_update) VALUES "
    "('BLOCKED', 'old', 'OFFLINE', 'Old Blocked', NULL, 'yes');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Telephone\", can_update) VALUES "
    "('ACTIVE', 'carl', 'OFFLINE', 'Carl Same', '+1 555 0100', 'yes');\n"
    "UPDATE users SET \"Department\" = 'Sales', \"Email\" = '', \"JobTitle\" = '', \"Birth\" = '1980', "
    "\"Description\" = 'from the directory' WHERE \"Login\" = 'carl';\n");

// Every written column and the two an insert sets, in the journal's order.
const QString UsersDump = QStringLiteral(
    "SELECT \"Login\", account_state, \"FullName\", \"Department\", \"Telephone\", \"Email\", \"JobTitle\", "
    "\"Birth\", \"Description\", state, can_update FROM users ORDER BY \"Login\"");

// Every person gets the same Department, Telephone, Birth and Description, so only the name and
// the account state tell one source record from another; "BLOCKED" stands for an account disabled
// in the directory.
RecUser Person(const QString& login, const QString& name, const QString& state = QStringLiteral("ACTIVE"))
{
    RecUser user;
    user.Login = login;
    user.FullName = name;
    user.AccountState = state;
    user.Department = QStringLiteral("Sales");
    user.Telephone = QStringLiteral("+1 555 0100");
    user.Birth = QStringLiteral("1980");
    user.Description = QStringLiteral("from the directory");
    return user;
}

// alee updated, bob disabled by the directory, gone left (blocked), old
// back (reactivated), newbie created, fixed may not be touched, carl's
// account already holds what the source says.
SourceRecords DirectorySource()
{
    // gone is left out, so a directory run blocks gone as having left the source.
    SourceRecords records;
    for (const RecUser& user :
         {Person("alee", "Ann Lee-Smith"), Person("bob", "Bob King", "BLOCKED"), Person("old", "Old Back"),
          Person("newbie", "New Person"), Person("fixed", "Fixed"), Person("carl", "Carl Same")})
        records.Append(user, user.Login);
    return records;
}

// A directory source whose group lies under the base DN; SourceGuard compares the server and base
// DN of successive runs.
JournalSource Directory(const QString& server, const QString& baseDn)
{
    JournalSource source;
    source.Kind = QStringLiteral("directory");
    source.Server = server;
    source.BaseDN = baseDn;
    source.Group = QStringLiteral("CN=VelmoraUsers,CN=Users,") + baseDn;
    return source;
}

// One account, login first, as a case's seed.
QString SeedAccount(const QString& login, const QString& state, const QString& canUpdate = QStringLiteral("yes"))
{
    // The account's password row and users row, ONLINE, named "Seeded <login>", with a NULL
    // Telephone. The three arguments fill %1, %2 and %3 in one pass, and %1 appears three times.
    return QStringLiteral("INSERT INTO login_pas (\"Login\", \"password\") VALUES ('%1', 'secret');\n"
                          "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Telephone\", "
                          "can_update) VALUES ('%2', '%1', 'ONLINE', 'Seeded %1', NULL, '%3');\n")
        .arg(login, state, canUpdate);
}

// The case's people in list order, so a second record for the same login comes after the first.
SourceRecords RecordsOf(const QList<RecUser>& people)
{
    SourceRecords records;
    for (const RecUser& user : people)
        records.Append(user, user.Login);
    return records;
}

// The login, then each journaled column with a null written as "<null>", joined by '|'.
// JournalOfDifference compares these strings with dump rows, so the two must come out alike.
QString RowText(const QString& login, const AccountValues& values)
{
    QStringList columns{login};
    for (const QString& value : values.Columns)
        columns << (value.isNull() ? QStringLiteral("<null>") : value);
    return columns.join(u'|');
}

// Keys each dump row by its first field: "alee|ACTIVE|..." goes under "alee". A repeated login
// keeps the last row.
std::map<QString, QString> ByLogin(const QStringList& rows)
{
    std::map<QString, QString> byLogin;
    for (const QString& row : rows)
        byLogin[row.section(u'|', 0, 0)] = row;
    return byLogin;
}

// What Run reports: the result, the failure text (empty when the run threw nothing) and the first
// log pane given to ApplyRun.
struct RunOutput {
    RunResult result;
    QString error;
    CapturingLogPane memo1;
};

// Stands in for the operator: it records each question's text and gives the set answer, which
// starts as false.
struct ScriptedQuestion : OperatorQuestion {
    bool Confirm(const QString& text, const QString&, const QString&) override
    {
        asked << text;
        return answer;
    }
    QStringList asked;
    // False refuses the change, as a person declining the question would.
    bool answer = false;
};

}  // namespace

// Lets QList<RecUser> serve as a QTest data column.
Q_DECLARE_METATYPE(QList<RecUser>)

class TestRunJournal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void JournalIsTheRunsDifferenceAndUndoTakesItBack_data();
    void JournalIsTheRunsDifferenceAndUndoTakesItBack();
    void EveryChangeKindIsJournaledAndUndone_data();
    void EveryChangeKindIsJournaledAndUndone();
    void UndoLeavesWhatChangedSince_data();
    void UndoLeavesWhatChangedSince();
    void FailedRunLeavesNoEntry();
    void RetentionPrunesOldRuns();
    void DatabaseWithoutJournalRunsAsBefore();
    void NewerLayoutIsRefused();
    void SourceGuard_data();
    void SourceGuard();
    void ConcurrentRunsJournalWhatCommitted_data();
    void ConcurrentRunsJournalWhatCommitted();
    void NewDatabasesGetTheShippedJournal_data();
    void NewDatabasesGetTheShippedJournal();

private:
    QString NewDatabase(const QString& engine, bool withJournal = true, const QString& seed = Seed);
    void Exec(const QString& engine, const QString& text, const QString& statements);
    QStringList Rows(const QString& engine, const QString& text, const QString& sql);
    RunOutput Run(const QString& text, const JournalSource& source, RunOptions options = {},
                  const SynchroniserPolicy& policy = SynchroniserPolicy::Directory,
                  const SourceRecords& records = DirectorySource());
    // The journal of the run holds exactly the rows that differ between
    // the two dumps (UsersDump's columns), with both sides; by login, the
    // kind of each change.
    std::map<QString, QString> JournalOfDifference(const QString& text, qint64 runId, const QStringList& before,
                                                   const QStringList& after);
    UndoResult Undo(const QString& text, std::optional<qint64> runId, QString& error, RunOptions options = {});

    // Holds the SQLite files of every case until the test ends.
    QTemporaryDir dir_;
    PostgresTestServer postgres_;
    // Counts databases made so far; each case gets a new name, journal1, journal2 and so on, so no
    // case sees another's data.
    int databases_ = 0;
};

// Only the server starts here; each case makes its own database through NewDatabase.
void TestRunJournal::initTestCase()
{
    QVERIFY(dir_.isValid());
    try {
        postgres_.Start({QStringLiteral("fsync=off")});
    } catch (const std::exception& error) {
        QFAIL(error.what());
    }
}

void TestRunJournal::cleanupTestCase()
{
    postgres_.Stop();
}

// A new, numbered database with the users schema. Without the journal, its three velmora tables
// are dropped before the seed goes in, leaving the journal tables absent.
QString TestRunJournal::NewDatabase(const QString& engine, bool withJournal, const QString& seed)
{
    const QString name = QStringLiteral("journal%1").arg(++databases_);
    QString text;
    if (engine == Postgresql) {
        postgres_.CreateDatabase(name);
        text = postgres_.Uri(name);
    } else {
        text = dir_.filePath(name + QStringLiteral(".sqlite"));
        CreateSqliteUserDatabase(text);
    }
    if (!withJournal) {
        Exec(engine, text,
             QStringLiteral("DROP TABLE velmora_run_changes;\nDROP TABLE velmora_runs;\n"
                            "DROP TABLE velmora_journal_layout;\n"));
    }
    Exec(engine, text, seed);
    return text;
}

// PostgreSQL is reached by the database name, the URI's last '/' part (".../journal3" gives
// "journal3"), and SQLite by the file path.
void TestRunJournal::Exec(const QString& engine, const QString& text, const QString& statements)
{
    if (engine == Postgresql)
        postgres_.Execute(text.section(u'/', -1), statements);
    else
        ExecuteSqlite(text, statements);
}

// Each result row as one string with fields joined by '|', the form that ByLogin and RowText
// expect.
QStringList TestRunJournal::Rows(const QString& engine, const QString& text, const QString& sql)
{
    if (engine == Sqlite)
        return QuerySqliteRows(text, sql);
    return postgres_.Rows(text.section(u'/', -1), sql);
}

// One run with a new synchroniser and ApplyRun on each call, as a separate command would make
// them. A VelmoraError becomes output.error and leaves result at its default; the second pane and
// the messages are thrown away.
RunOutput TestRunJournal::Run(const QString& text, const JournalSource& source, RunOptions options,
                              const SynchroniserPolicy& policy, const SourceRecords& records)
{
    RunOutput output;
    CapturingLogPane memo2;
    CapturingMessages messages;
    AccountSynchroniser synchroniser(policy);
    ApplyRun run(synchroniser, output.memo1, memo2, options);
    try {
        // A database that will not open is reported as the error "not found" instead of running.
        if (!run.OpenDatabase(text, messages))
            throw VelmoraError(QStringLiteral("not found"));
        // The source must be set before Apply: the source guard and the journal entry's Source
        // come from it.
        run.SetSource(source);
        output.result = run.Apply(records, {});
    } catch (const VelmoraError& error) {
        output.error = error.Message();
    }
    return output;
}

// Undoes runId, or with nullopt lets UndoRun choose the run. A failure returns a default
// UndoResult with the message in error.
UndoResult TestRunJournal::Undo(const QString& text, std::optional<qint64> runId, QString& error, RunOptions options)
{
    CapturingLogPane memo1;
    CapturingLogPane memo2;
    CapturingMessages messages;
    UndoRun undo(memo1, memo2, messages, options);
    // The cases reuse one error string over several calls, so a message from an earlier call must
    // not survive a call that succeeds.
    error.clear();
    try {
        return undo.Execute(text, runId);
    } catch (const VelmoraError& failure) {
        error = failure.Message();
    }
    return {};
}

// Checks that the journal of runId holds exactly the logins whose dump rows differ, with both
// before and after, and returns each journaled login's change kind.
std::map<QString, QString> TestRunJournal::JournalOfDifference(const QString& text, qint64 runId,
                                                               const QStringList& before, const QStringList& after)
{
    const std::map<QString, QString> was = ByLogin(before);
    const std::map<QString, QString> is = ByLogin(after);
    std::map<QString, QString> journalBefore;
    std::map<QString, QString> journalAfter;
    std::map<QString, QString> kinds;
    RunHistory history(text);
    // A login with several journaled changes keeps only the last one in each map.
    history.ForEachChange(runId, [&](AccountChange& change) {
        if (change.Before)
            journalBefore[change.Login] = RowText(change.Login, *change.Before);
        journalAfter[change.Login] = RowText(change.Login, change.After);
        kinds[change.Login] = ChangeKindName(change.Kind);
    });
    // QCOMPARE returns with no value on failure, so the checks sit in a lambda that returns void
    // and is called at once; callers look at QTest::currentTestFailed.
    [&] {
        QStringList differing;
        for (const auto& [login, row] : is) {
            if (!was.count(login) || was.at(login) != row)
                differing << login;
        }
        // Equal counts together with the loop below mean the journal's logins are exactly the
        // differing ones: an extra journaled login would push out a differing one, and that one's
        // after text would then fail.
        QCOMPARE(kinds.size(), std::size_t(differing.size()));
        for (const QString& login : differing) {
            QCOMPARE(journalAfter[login], is.at(login));
            // A created account has no journaled Before, just as it has no row in the earlier
            // dump, for example newbie.
            QCOMPARE(journalBefore.count(login), was.count(login));
            if (was.count(login))
                QCOMPARE(journalBefore[login], was.at(login));
        }
    }();
    return kinds;
}

void TestRunJournal::JournalIsTheRunsDifferenceAndUndoTakesItBack_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << Sqlite;
    QTest::newRow("postgresql") << Postgresql;
}

void TestRunJournal::JournalIsTheRunsDifferenceAndUndoTakesItBack()
{
    QFETCH(QString, engine);
    const QString text = NewDatabase(engine);
    const QStringList before = Rows(engine, text, UsersDump);
    const RunOutput run = Run(text, Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com")));
    QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
    QVERIFY(run.result.RunId);
    const QStringList after = Rows(engine, text, UsersDump);

    const std::map<QString, QString> kinds = JournalOfDifference(text, *run.result.RunId, before, after);
    // After a failed check, kinds cannot be trusted, so the rest is skipped.
    if (QTest::currentTestFailed())
        return;
    {
        // A scope of its own, so this history object is destroyed before the edits and undos that
        // follow.
        RunHistory history(text);
        const JournalRun entry = history.Run(*run.result.RunId);
        QCOMPARE(entry.Counts, run.result.Counts);
        QCOMPARE(entry.Source.BaseDN, QStringLiteral("DC=example,DC=com"));
    }
    const std::map<QString, QString> was = ByLogin(before);
    const std::map<QString, QString> is = ByLogin(after);
    // fixed is not updatable and carl already matches, so neither is journaled; both are counted
    // as Unchanged.
    QCOMPARE(kinds, (std::map<QString, QString>{{"alee", "updated"},
                                                {"bob", "newlyBlocked"},
                                                {"gone", "newlyBlocked"},
                                                {"newbie", "created"},
                                                {"old", "reactivated"}}));
    QCOMPARE(run.result.Counts.Unchanged, 2);  // fixed and carl

    // Changed since the run, or no longer updatable: left and named.
    Exec(engine, text,
         QStringLiteral("UPDATE users SET \"FullName\" = 'Ann Edited' WHERE \"Login\" = 'alee';\n"
                        "UPDATE users SET can_update = 'no' WHERE \"Login\" = 'gone';\n"));
    const QStringList edited = Rows(engine, text, UsersDump);
    QString error;
    // With no run named, the newest run, the directory run, is undone.
    const UndoResult undone = Undo(text, std::nullopt, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(undone.Run.Outcome, RunOutcome::Done);
    QCOMPARE(undone.UndoneRun, *run.result.RunId);
    QCOMPARE(undone.Left,
             (QList<LeftAccount>{{"alee", "changed since the run: FullName"}, {"gone", "can_update is not \"yes\""}}));
    std::map<QString, QString> restored = ByLogin(Rows(engine, text, UsersDump));
    QCOMPARE(restored.at(QStringLiteral("bob")), was.at(QStringLiteral("bob")));
    QCOMPARE(restored.at(QStringLiteral("old")), was.at(QStringLiteral("old")));
    // The accounts left keep their edited rows, while bob and old return to their rows from before
    // the run.
    QCOMPARE(restored.at(QStringLiteral("alee")), ByLogin(edited).at(QStringLiteral("alee")));
    QCOMPARE(restored.at(QStringLiteral("gone")), ByLogin(edited).at(QStringLiteral("gone")));
    // The created account is blocked, not deleted; its password row stays too.
    QVERIFY2(restored.at(QStringLiteral("newbie")).startsWith(QStringLiteral("newbie|BLOCKED|")),
             qPrintable(restored.at(QStringLiteral("newbie"))));
    QCOMPARE(Rows(engine, text, QStringLiteral("SELECT count(*) FROM login_pas WHERE \"Login\" = 'newbie'")),
             QStringList{"1"});

    // Undoing the same run again changes nothing, nor does an undo that
    // names no run when the newest is an undo; undoing the undo by its id
    // redoes.
    const QStringList afterUndo = Rows(engine, text, UsersDump);
    // The return value is ignored; only the error and the unchanged dump count.
    Undo(text, *run.result.RunId, error);
    QVERIFY2(error.contains(QStringLiteral("already undone")), qPrintable(error));
    QCOMPARE(Rows(engine, text, UsersDump), afterUndo);
    Undo(text, std::nullopt, error);
    // The newest run is now the undo, so an undo naming no run refuses and points to the undo's
    // own id.
    QVERIFY2(error.contains(QStringLiteral("undo --run %1").arg(*undone.Run.RunId)), qPrintable(error));
    QCOMPARE(Rows(engine, text, UsersDump), afterUndo);
    // Undoing the undo by its id puts the run's changes back.
    const UndoResult redone = Undo(text, *undone.Run.RunId, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(redone.UndoneRun, *undone.Run.RunId);
    restored = ByLogin(Rows(engine, text, UsersDump));
    QCOMPARE(restored.at(QStringLiteral("bob")), is.at(QStringLiteral("bob")));
    QCOMPARE(restored.at(QStringLiteral("newbie")), is.at(QStringLiteral("newbie")));
    {
        RunHistory history(text);
        // Newest first: runs[0] is the redo, runs[1] the undo and runs[2] the original run.
        const std::vector<JournalRun> runs = history.Runs(10);
        QCOMPARE(runs.size(), std::size_t(3));
        QCOMPARE(runs[2].UndoneBy, undone.Run.RunId);
        QCOMPARE(runs[1].UndoOf, run.result.RunId);
        QCOMPARE(runs[1].UndoneBy, redone.Run.RunId);
        QCOMPARE(runs[0].Mode, QStringLiteral("undo"));
    }
}

void TestRunJournal::EveryChangeKindIsJournaledAndUndone_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("directory");
    QTest::addColumn<QString>("seed");
    QTest::addColumn<QList<RecUser>>("people");
    // The users column a run knows as Description, as the dump selects it.
    QTest::addColumn<QString>("description");
    QTest::addColumn<QStringList>("kinds");

    // The quoted column as UsersDump spells it; the main test swaps the row's value in for it.
    const QString described = QStringLiteral("\"Description\"");
    // carl holds exactly Person("carl", "Carl Same"). The UPDATE has no WHERE because carl is the
    // only account in this seed.
    const QString carl = SeedAccount(QStringLiteral("carl"), QStringLiteral("ACTIVE"))
                         + QStringLiteral("UPDATE users SET \"FullName\" = 'Carl Same', \"Department\" = 'Sales', "
                                          "\"Telephone\" = '+1 555 0100', \"Email\" = '', \"JobTitle\" = '', "
                                          "\"Birth\" = '1980', \"Description\" = 'from the directory';\n");
    // alee with a hand-kept Description, after which the column is renamed to lower-case
    // description; on PostgreSQL the quoted name "Description" then finds no column.
    const QString lowerCase =
        SeedAccount(QStringLiteral("alee"), QStringLiteral("ACTIVE"))
        + QStringLiteral("UPDATE users SET \"Description\" = 'kept by hand';\n"
                         "ALTER TABLE users RENAME COLUMN \"Description\" TO description;\n");
    for (const QString& engine : {Sqlite, Postgresql}) {
        // Returns the new row after streaming its engine, so each case continues with *row(...)
        // <<.
        const auto row = [&engine](const char* name) {
            return &(QTest::newRow(qPrintable(engine + u' ' + QLatin1String(name))) << engine);
        };
        *row("created") << true << QString() << QList<RecUser>{Person("newbie", "New Person")} << described
                        << QStringList{"newbie=created"};
        *row("created, then updated by a second record")
            << true << QString() << QList<RecUser>{Person("newbie", "New A"), Person("NewBie", "New B")} << described
            << QStringList{"newbie=created"};
        *row("updated, NULL columns written") << true << SeedAccount("alee", "ACTIVE")
                                              << QList<RecUser>{Person("alee", "Ann Lee-Smith")} << described
                                              << QStringList{"alee=updated"};
        *row("updated under another spelling") << true << SeedAccount("ALee", "ACTIVE")
                                               << QList<RecUser>{Person("alee", "Ann Lee-Smith")} << described
                                               << QStringList{"ALee=updated"};
        *row("reactivated") << true << SeedAccount("old", "BLOCKED") << QList<RecUser>{Person("old", "Old Back")}
                            << described << QStringList{"old=reactivated"};
        *row("blocked: left the source") << true << SeedAccount("gone", "ACTIVE")
                                         << QList<RecUser>{Person("newbie", "New Person")} << described
                                         << QStringList{"gone=newlyBlocked", "newbie=created"};
        *row("blocked: disabled in the directory")
            << true << SeedAccount("bob", "ACTIVE") << QList<RecUser>{Person("bob", "Bob King", "BLOCKED")}
            << described << QStringList{"bob=newlyBlocked"};
        *row("unchanged") << true << carl << QList<RecUser>{Person("carl", "Carl Same")} << described
                          << QStringList{};
        *row("not updatable") << true << SeedAccount("fixed", "ACTIVE", "no")
                              << QList<RecUser>{Person("fixed", "Fixed")} << described << QStringList{};
        *row("workbook: Description untouched") << false << carl << QList<RecUser>{Person("carl", "Carl Renamed")}
                                                << described << QStringList{"carl=updated"};
        // Quoted names ignore letter case on SQLite only: there a directory
        // run writes such a column, on PostgreSQL the table has none.
        if (engine == Sqlite) {
            *row("lower-case description, directory")
                << true << lowerCase << QList<RecUser>{Person("alee", "Ann Lee-Smith"), Person("newbie", "New")}
                << QStringLiteral("description") << QStringList{"alee=updated", "newbie=created"};
        }
        *row("lower-case description, workbook")
            << false << lowerCase << QList<RecUser>{Person("alee", "Ann Lee-Smith"), Person("newbie", "New")}
            << (engine == Sqlite ? QStringLiteral("description") : QStringLiteral("NULL"))
            << QStringList{"alee=updated", "newbie=created"};
    }
}

void TestRunJournal::EveryChangeKindIsJournaledAndUndone()
{
    QFETCH(QString, engine);
    QFETCH(bool, directory);
    QFETCH(QString, seed);
    QFETCH(QList<RecUser>, people);
    QFETCH(QString, description);
    QFETCH(QStringList, kinds);

    const QString text = NewDatabase(engine, true, seed);
    // Only the Description column changes; in the PostgreSQL lower-case workbook case the dump
    // selects NULL in its place.
    const QString dump = QString(UsersDump).replace(QStringLiteral("\"Description\""), description);
    // SELECT * covers every column, including those UsersDump leaves out, so the undo is checked
    // in full.
    const QString wholeRows = QStringLiteral("SELECT * FROM users ORDER BY \"Login\"");
    const QStringList before = Rows(engine, text, dump);
    const QStringList wholeBefore = Rows(engine, text, wholeRows);
    JournalSource source = Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com"));
    // A workbook run's source has only a kind and a path.
    if (!directory) {
        source = {};
        source.Kind = QStringLiteral("workbook");
        source.Path = QStringLiteral("/staff.xlsx");
    }
    const RunOutput run = Run(text, source, {},
                              directory ? SynchroniserPolicy::Directory : SynchroniserPolicy::Spreadsheet,
                              RecordsOf(people));
    QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
    QVERIFY(run.result.RunId);

    const std::map<QString, QString> journaled =
        JournalOfDifference(text, *run.result.RunId, before, Rows(engine, text, dump));
    if (QTest::currentTestFailed())
        return;
    // std::map gives the logins in sorted order, so each row lists its expected kinds in that
    // order, for example gone before newbie.
    QStringList journaledKinds;
    for (const auto& [login, kind] : journaled)
        journaledKinds << login + u'=' + kind;
    QCOMPARE(journaledKinds, kinds);

    // Undone, every row that was there is as before, to the last column;
    // a created account is blocked, never deleted.
    QString error;
    // Nothing is edited after the run, so the undo of the newest run must leave no account.
    const UndoResult undone = Undo(text, std::nullopt, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(undone.Left, QList<LeftAccount>{});
    QStringList created;
    for (const auto& [login, kind] : journaled) {
        if (kind == QLatin1String("created"))
            created << login;
    }
    QStringList wholeAfter = Rows(engine, text, wholeRows);
    // The created accounts as they stand after the undo, login and state only; the IN list quotes
    // each login.
    const QStringList createdRows = Rows(
        engine, text,
        QStringLiteral("SELECT \"Login\", account_state FROM users WHERE \"Login\" IN ('%1') ORDER BY \"Login\"")
            .arg(created.join(QStringLiteral("', '"))));
    QCOMPARE(createdRows.size(), created.size());
    for (const QString& row : createdRows) {
        // Each created account must be BLOCKED and is then taken out of the comparison. Every
        // other row must equal its state from before the run in every column.
        QVERIFY2(row.endsWith(QStringLiteral("|BLOCKED")), qPrintable(row));
        wholeAfter.removeOne(
            Rows(engine, text,
                 QStringLiteral("SELECT * FROM users WHERE \"Login\" = '%1'").arg(row.section(u'|', 0, 0)))
                .value(0));
    }
    QCOMPARE(wholeAfter, wholeBefore);
}

void TestRunJournal::UndoLeavesWhatChangedSince_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("login");
    // Empty: the account is restored all the same.
    QTest::addColumn<QString>("reason");
    for (const QString& engine : {Sqlite, Postgresql}) {
        const auto row = [&engine](const char* name) {
            return &(QTest::newRow(qPrintable(engine + u' ' + QLatin1String(name))) << engine);
        };
        *row("created, e-mail corrected by hand")
            << QStringLiteral("UPDATE users SET \"Email\" = 'new.person@example.com' WHERE \"Login\" = 'newbie'")
            << QStringLiteral("newbie") << QStringLiteral("changed since the run: Email");
        *row("blocked, e-mail edited")
            << QStringLiteral("UPDATE users SET \"Email\" = 'gone@example.com' WHERE \"Login\" = 'gone'")
            << QStringLiteral("gone") << QStringLiteral("changed since the run: Email");
        *row("updated, then blocked by the messenger")
            << QStringLiteral("UPDATE users SET account_state = 'BLOCKED' WHERE \"Login\" = 'alee'")
            << QStringLiteral("alee") << QStringLiteral("changed since the run: account_state");
        *row("reactivated, then phone and job edited")
            << QStringLiteral("UPDATE users SET \"Telephone\" = '+1 555 0199', \"JobTitle\" = 'Lead' "
                              "WHERE \"Login\" = 'old'")
            << QStringLiteral("old") << QStringLiteral("changed since the run: Telephone, JobTitle");
        *row("description edited") << QStringLiteral("UPDATE users SET \"Description\" = NULL WHERE \"Login\" = 'bob'")
                                   << QStringLiteral("bob") << QStringLiteral("changed since the run: Description");
        *row("only the presence changed")
            << QStringLiteral("UPDATE users SET state = 'AWAY' WHERE \"Login\" = 'alee'") << QStringLiteral("alee")
            << QString();
    }
}

// Edits one account after a directory run, then checks that the undo leaves exactly that account,
// or restores it when the reason is empty.
void TestRunJournal::UndoLeavesWhatChangedSince()
{
    QFETCH(QString, engine);
    QFETCH(QString, edit);
    QFETCH(QString, login);
    QFETCH(QString, reason);
    const QString text = NewDatabase(engine);
    const std::map<QString, QString> before = ByLogin(Rows(engine, text, UsersDump));
    const RunOutput run = Run(text, Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com")));
    QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
    Exec(engine, text, edit + QStringLiteral(";\n"));
    const std::map<QString, QString> edited = ByLogin(Rows(engine, text, UsersDump));

    RunOptions preview;
    preview.Preview = true;
    QString error;
    // A preview must name the same accounts as the real undo. Because the undo after it still
    // succeeds, the preview did not use up the run.
    const UndoResult previewed = Undo(text, std::nullopt, error, preview);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const UndoResult undone = Undo(text, std::nullopt, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(previewed.Left, undone.Left);
    const std::map<QString, QString> after = ByLogin(Rows(engine, text, UsersDump));
    if (!reason.isEmpty()) {
        QCOMPARE(undone.Left, (QList<LeftAccount>{{login, reason}}));
        // LeftLine gives the operator's text: "Left: alee (changed since the run: account_state)".
        QCOMPARE(UndoRun::LeftLine(undone.Left.front()), QStringLiteral("Left: %1 (%2)").arg(login, reason));
        QCOMPARE(after.at(login), edited.at(login));
        return;
    }
    QCOMPARE(undone.Left, QList<LeftAccount>{});
    // Restored in every column the tools write; the presence is the
    // messenger's and stays.
    QCOMPARE(after.at(login).section(u'|', 0, 8), before.at(login).section(u'|', 0, 8));
    QVERIFY2(after.at(login).contains(QStringLiteral("|AWAY|")), qPrintable(after.at(login)));
}

void TestRunJournal::FailedRunLeavesNoEntry()
{
    const QString text = NewDatabase(Sqlite);
    // The trigger aborts the insert of newbie partway through the run.
    ExecuteSqlite(text, QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.\"Login\" = 'newbie' "
                                       "BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END;\n"));
    const QStringList before = QuerySqliteDump(text);
    const RunOutput run = Run(text, Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com")));
    QVERIFY2(run.error.contains(QStringLiteral("refused by a trigger")), qPrintable(run.error));
    // Whatever the run wrote before the insert failed, the whole database is as before and no run
    // was journaled.
    QCOMPARE(QuerySqliteDump(text), before);
    QCOMPARE(QuerySqliteRows(text, QStringLiteral("SELECT count(*) FROM velmora_runs")), QStringList{"0"});
}

void TestRunJournal::RetentionPrunesOldRuns()
{
    const QString text = NewDatabase(Sqlite);
    const JournalSource source = Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com"));
    RunOptions keepAll;
    // JournalDays 0 keeps every run, old ones included, as the count of 2 below shows.
    keepAll.JournalDays = 0;
    QVERIFY(Run(text, source, keepAll).error.isEmpty());
    // Backdates run 1, so the next run with the default retention prunes it.
    ExecuteSqlite(text, QStringLiteral("UPDATE velmora_runs SET started = '2020-01-01T00:00:00Z', "
                                       "ended = '2020-01-01T00:00:10Z';\n"));
    QVERIFY(Run(text, source, keepAll).error.isEmpty());
    QCOMPARE(QuerySqliteRows(text, QStringLiteral("SELECT count(*) FROM velmora_runs")), QStringList{"2"});
    QVERIFY(Run(text, source).error.isEmpty());  // 400 days
    // Run 1 is gone, and so are its changes.
    QCOMPARE(QuerySqliteRows(text, QStringLiteral("SELECT id FROM velmora_runs ORDER BY id")), (QStringList{"2", "3"}));
    QCOMPARE(QuerySqliteRows(text, QStringLiteral("SELECT count(*) FROM velmora_run_changes WHERE run_id = 1")),
             QStringList{"0"});
}

void TestRunJournal::DatabaseWithoutJournalRunsAsBefore()
{
    // A database without the journal tables.
    const QString text = NewDatabase(Sqlite, false);
    const RunOutput run = Run(text, Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com")));
    QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
    QCOMPARE(run.result.Outcome, RunOutcome::Done);
    // The run still applies its changes but has no id, since nothing was journaled.
    QVERIFY(!run.result.RunId);
    QCOMPARE(QuerySqliteRows(text, QStringLiteral("SELECT account_state FROM users WHERE \"Login\" = 'newbie'")),
             QStringList{"ACTIVE"});
    try {
        // Opening the history must throw, and the message names the script that adds the journal.
        RunHistory history(text);
        QFAIL("a database without a journal has a history");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(QStringLiteral("journal-sqlite.sql")), qPrintable(error.Message()));
    }
    QString error;
    Undo(text, std::nullopt, error);
    QVERIFY2(error.contains(QStringLiteral("journal-sqlite.sql")), qPrintable(error));
}

void TestRunJournal::NewerLayoutIsRefused()
{
    const QString text = NewDatabase(Sqlite);
    // A newer layout version in the journal.
    ExecuteSqlite(text, QStringLiteral("UPDATE velmora_journal_layout SET version = 3;\n"));
    const QStringList before = QuerySqliteDump(text);
    const RunOutput run = Run(text, Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com")));
    QVERIFY2(run.error.contains(QStringLiteral("layout 3")), qPrintable(run.error));
    // The run is refused and the database is left exactly as it was.
    QCOMPARE(QuerySqliteDump(text), before);
}

void TestRunJournal::SourceGuard_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("baseDn");
    QTest::addColumn<bool>("workbookFirst");
    QTest::addColumn<bool>("guarded");
    QTest::newRow("same directory") << "ldap://dc1"
                                    << "DC=example,DC=com" << false << false;
    // Another server, with the base DN in other letter case and with spaces after the comma, still
    // counts as the same source.
    QTest::newRow("another controller, other case and spaces") << "ldaps://dc2.example.com:636"
                                                               << "dc=Example, DC=com" << false << false;
    QTest::newRow("another domain") << "ldap://dc1"
                                    << "DC=other,DC=com" << false << true;
    // A directory run after a workbook run counts as a new source.
    QTest::newRow("after a workbook run") << "ldap://dc1"
                                          << "DC=example,DC=com" << true << true;
}

// A first run records the source; a second run from the row's source is then previewed, run as a
// command, asked about and accepted, and is refused only when the row is guarded.
void TestRunJournal::SourceGuard()
{
    QFETCH(QString, server);
    QFETCH(QString, baseDn);
    QFETCH(bool, workbookFirst);
    QFETCH(bool, guarded);
    const QString text = NewDatabase(Sqlite);
    JournalSource first = Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com"));
    if (workbookFirst) {
        first = JournalSource();
        first.Kind = QStringLiteral("workbook");
        first.Path = QStringLiteral("/srv/velmora/staff.xlsx");
    }
    // The first run records the source that the guard compares against.
    QVERIFY(Run(text, first).error.isEmpty());
    const QStringList before = QuerySqliteDump(text);

    // A dry run says whether the run would be refused.
    RunOptions preview;
    preview.Preview = true;
    const RunOutput previewed = Run(text, Directory(server, baseDn), preview);
    QVERIFY2(previewed.error.isEmpty(), qPrintable(previewed.error));
    QCOMPARE(previewed.result.Outcome, RunOutcome::Previewed);
    // The preview names a refusal text exactly when the row is guarded.
    QCOMPARE(previewed.result.RefusalText.isEmpty(), !guarded);
    QCOMPARE(previewed.result.RefusedBy, guarded ? RefusalGuard::SourceGuard : RefusalGuard::Nothing);
    preview.NewSourceAccepted = true;
    // Accepting the new source in advance removes the refusal even in a preview.
    QVERIFY(Run(text, Directory(server, baseDn), preview).result.RefusalText.isEmpty());
    QCOMPARE(QuerySqliteDump(text), before);

    // The command: refused without --new-source.
    const RunOutput refused = Run(text, Directory(server, baseDn));
    // A refusal is an outcome, not an error.
    QVERIFY2(refused.error.isEmpty(), qPrintable(refused.error));
    QCOMPARE(refused.result.Outcome, guarded ? RunOutcome::Refused : RunOutcome::Done);
    if (!guarded)
        return;
    QCOMPARE(refused.result.RefusedBy, RefusalGuard::SourceGuard);
    QCOMPARE(QuerySqliteDump(text), before);

    // The window: asked; the default answer changes nothing.
    ScriptedQuestion person;
    RunOptions asking;
    asking.Question = &person;
    // The question is asked once, and a refused answer leaves the database unchanged.
    QCOMPARE(Run(text, Directory(server, baseDn), asking).result.Outcome, RunOutcome::Refused);
    QCOMPARE(person.asked.size(), 1);
    QCOMPARE(QuerySqliteDump(text), before);
    person.answer = true;
    QCOMPARE(Run(text, Directory(server, baseDn), asking).result.Outcome, RunOutcome::Done);

    RunOptions accepted;
    accepted.NewSourceAccepted = true;
    // Going back to the first source, accepted in advance, is done.
    QCOMPARE(Run(text, first, accepted).result.Outcome, RunOutcome::Done);
}

// Both engines.
void TestRunJournal::ConcurrentRunsJournalWhatCommitted_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << Sqlite;
    QTest::newRow("postgresql") << Postgresql;
}

// Runs started together wait for each other's lock (or give up on it with
// nothing changed): the journal holds exactly the runs that committed.
void TestRunJournal::ConcurrentRunsJournalWhatCommitted()
{
    // Four runs on pool threads, each opening its own connection through Run. Each must either
    // commit with an id or fail with an error about the lock; at least one must commit, and the
    // journal must hold exactly the committed ids.
    QFETCH(QString, engine);
    const QString text = NewDatabase(engine);
    const JournalSource source = Directory(QStringLiteral("ldap://dc1"), QStringLiteral("DC=example,DC=com"));
    QList<QFuture<RunOutput>> runs;
    for (int i = 0; i < 4; ++i)
        runs << QtConcurrent::run([this, text, source] { return Run(text, source); });
    QStringList committed;
    for (QFuture<RunOutput>& run : runs) {
        const RunOutput output = run.result();
        if (output.result.Outcome == RunOutcome::Done) {
            QVERIFY(output.result.RunId.has_value());
            committed << QString::number(*output.result.RunId);
        } else {
            QVERIFY2(output.error.contains(QStringLiteral("locked")), qPrintable(output.error));
        }
    }
    QVERIFY(!committed.isEmpty());
    // Both sides are sorted as strings, so only which ids appear is compared, not the order of
    // commits.
    committed.sort();
    QStringList journaled = Rows(engine, text, QStringLiteral("SELECT id FROM velmora_runs"));
    journaled.sort();
    QCOMPARE(journaled, committed);
}

void TestRunJournal::NewDatabasesGetTheShippedJournal_data()
{
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QString>("journal");
    QTest::newRow("sqlite") << SqliteSchemaPath() << QStringLiteral("journal-sqlite.sql");
    QTest::newRow("postgresql") << PostgresqlSchemaPath() << QStringLiteral("journal-postgresql.sql");
}

// The journal's tables are written twice, for new and for existing
// databases: both must be the same tables.
void TestRunJournal::NewDatabasesGetTheShippedJournal()
{
    // The full schema for new databases and the journal script for existing ones, which lies in
    // the same folder.
    QFETCH(QString, schema);
    QFETCH(QString, journal);
    const QString whole = FileText(schema);
    const QString tables = FileText(QFileInfo(schema).dir().filePath(journal));
    // Required because an empty text would make endsWith true whatever the schema holds.
    QVERIFY(!tables.isEmpty());
    // The schema must end with exactly the journal script's text, so new and existing databases
    // get the same tables.
    QVERIFY2(whole.endsWith(tables), qPrintable(journal));
}

// These tests need no GUI application object.
QTEST_GUILESS_MAIN(TestRunJournal)
#include "TestRunJournal.moc"
