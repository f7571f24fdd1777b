// velmora-sync history and undo as a process, on SQLite files made from the
// shipped schema: what they print, their exit statuses, and what undo and
// the source guard leave in the database.

#include "TestSupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Both paths come from build-time macros. Every RunSync starts this binary, and most cases run it
// on Staff, whose SHA-256 the journal must record as the run's sourceDetail.
const QString Program = QStringLiteral(VELMORA_SYNC_PROGRAM);
const QString Staff = QStringLiteral(VELMORA_RUN_FIXTURES "/staff.xlsx");

// The result of one finished command. exitCode stays -1 when the process did not exit normally, so
// a crash can never pass as status 0, 1 or 3. out stays bytes so that JSON can be parsed from it.
struct Finished {
    int exitCode = -1;
    QByteArray out;
    QString err;
};

// Starts the command and waits up to 120 seconds for it to end. A failed start or wait throws,
// because the QtTest check macros return void and cannot be used in a helper that returns a value.
Finished RunSync(const QStringList& arguments)
{
    QProcess process;
    process.start(Program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(120000))
        throw std::runtime_error("velmora-sync did not run");
    Finished finished;
    finished.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Both channels are read only after the exit. QProcess buffers them in the meantime, so
    // nothing the command wrote is lost.
    finished.out = process.readAllStandardOutput();
    finished.err = QString::fromUtf8(process.readAllStandardError());
    return finished;
}

// Lowercase hex digest of the file's bytes, which is the form compared with the sha256 that
// history prints in a run's sourceDetail.
QString Sha256(const QString& path)
{
    return QString::fromLatin1(QCryptographicHash::hash(FileBytes(path), QCryptographicHash::Sha256).toHex());
}

}  // namespace

// Each test function makes its own SQLite database from the shipped schema inside dir_. It runs
// velmora-sync on that file as a separate process, then checks the printed text, the exit status
// and a dump of the file.
class TestSyncJournal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void HistoryAndUndoOfAWorkbookRun();
    void SourceGuardRefusesUnlessNewSource();
    void DatabaseWithoutJournal();
    void HistoryTextShowsControlCharactersEscaped();
    void RepeatedUndoRefusesToRedo();
    void PartOfAJournalStopsTheRun_data();
    void PartOfAJournalStopsTheRun();
    void PrunedRunSaysSo();
    void BlockReasons_data();
    void BlockReasons();

private:
    QString NewDatabase(const QString& name);
    // One temporary directory serves the whole test case. Each test names its files differently,
    // and data-driven tests add their data tag, so no two tests share a database.
    QTemporaryDir dir_;
};

void TestSyncJournal::initTestCase()
{
    // Every test writes into dir_, so a directory that could not be made fails the whole case at
    // once.
    QVERIFY(dir_.isValid());
}

QString TestSyncJournal::NewDatabase(const QString& name)
{
    const QString path = dir_.filePath(name);
    // The schema holds the journal tables velmora_runs, velmora_run_changes,
    // velmora_journal_layout and velmora_block_reasons. Some tests drop them again to make an
    // older or incomplete journal.
    CreateSqliteUserDatabase(path);
    return path;
}

// On a fresh journal the first workbook run becomes run 1 and its undo becomes run 2. The test
// checks each view of both runs and that a second undo of run 1 is refused.
void TestSyncJournal::HistoryAndUndoOfAWorkbookRun()
{
    const QString db = NewDatabase(QStringLiteral("history.sqlite"));
    const QString report = dir_.filePath(QStringLiteral("report.json"));
    const Finished run = RunSync({"workbook", "--input", Staff, "--database", db, "--report", report});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QJsonObject reported = QJsonDocument::fromJson(FileBytes(report)).object();
    // The journal starts with no runs, so the first run recorded gets id 1.
    QCOMPARE(reported.value(QStringLiteral("runId")).toInt(), 1);
    const int created = reported.value(QStringLiteral("counts")).toObject().value(QStringLiteral("created")).toInt();
    // More than one created account is needed: the undo with --max-block 1 below must then exceed
    // its limit, and the count comparisons that follow test something.
    QVERIFY(created > 1);

    const Finished history = RunSync({"history", "--database", db, "--json"});
    QVERIFY2(history.exitCode == 0, qPrintable(history.err));
    // history --json prints an array with one object per run.
    const QJsonArray runs = QJsonDocument::fromJson(history.out).array();
    QCOMPARE(runs.size(), 1);
    const QJsonObject first = runs.first().toObject();
    QCOMPARE(first.value(QStringLiteral("source")).toString(), QStringLiteral("workbook"));
    QCOMPARE(first.value(QStringLiteral("sourceDetail")).toObject().value(QStringLiteral("sha256")).toString(),
             Sha256(Staff));
    QCOMPARE(first.value(QStringLiteral("counts")).toObject().value(QStringLiteral("created")).toInt(), created);
    // undoOf is null for a run that is not itself an undo.
    QVERIFY(first.value(QStringLiteral("undoOf")).isNull());

    // With --run, the JSON is a single object whose changes list holds one entry per account the
    // run touched, here one per created account.
    const Finished changes = RunSync({"history", "--database", db, "--run", "1", "--json"});
    QVERIFY2(changes.exitCode == 0, qPrintable(changes.err));
    const QJsonObject one = QJsonDocument::fromJson(changes.out).object();
    QCOMPARE(one.value(QStringLiteral("changes")).toArray().size(), created);
    const QJsonObject change = one.value(QStringLiteral("changes")).toArray().first().toObject();
    QCOMPARE(change.value(QStringLiteral("change")).toString(), QStringLiteral("created"));
    // A created account had no state before the run, so before is null.
    QVERIFY(change.value(QStringLiteral("before")).isNull());
    QCOMPARE(change.value(QStringLiteral("after")).toObject().value(QStringLiteral("account_state")).toString(),
             QStringLiteral("ACTIVE"));

    // Undo: shown without a change, refused over the limit, then done.
    const QStringList dump = QuerySqliteDump(db);
    const Finished dry = RunSync({"undo", "--database", db, "--dry-run"});
    QVERIFY2(dry.exitCode == 0, qPrintable(dry.err));
    // Each change to restore is printed on its own line starting "Restore: ". Counting the newline
    // in front counts whole lines only, so N created accounts give N lines.
    QCOMPARE(QString::fromUtf8(dry.out).count(QStringLiteral("\nRestore: ")), created);
    // The dump is unchanged, so the dry run wrote nothing.
    QCOMPARE(QuerySqliteDump(db), dump);
    // Undoing run 1 blocks every account it created. With more than one such account a limit of
    // one block is exceeded, so the undo is refused with status 3 and changes nothing.
    const Finished limited = RunSync({"undo", "--database", db, "--max-block", "1"});
    QCOMPARE(limited.exitCode, 3);
    QCOMPARE(QuerySqliteDump(db), dump);
    // The dry run says what the undo itself would answer, with its status.
    const Finished dryLimited = RunSync({"undo", "--database", db, "--dry-run", "--max-block", "1"});
    QCOMPARE(dryLimited.exitCode, 3);
    // The refusal is the text after the "velmora-sync: " prefix on stderr. The dry run must quote
    // the same words after its own lead-in.
    const QString refusal = limited.err.trimmed().section(QStringLiteral("velmora-sync: "), 1);
    QVERIFY2(!refusal.isEmpty(), qPrintable(limited.err));
    QVERIFY2(dryLimited.err.contains(QStringLiteral("Dry run: the run itself would be refused. ") + refusal),
             qPrintable(dryLimited.err + u'\n' + refusal));
    QCOMPARE(QuerySqliteDump(db), dump);
    // With the limit off the undo goes through, and its report replaces the one written by run 1.
    const Finished undone = RunSync({"undo", "--database", db, "--max-block", "off", "--report", report});
    QVERIFY2(undone.exitCode == 0, qPrintable(undone.err));
    // Every user came from run 1, so after its undo each one is BLOCKED. login_pas keeps one row
    // per created account because the undo blocks accounts rather than removing their logins.
    QCOMPARE(QuerySqliteRows(db, QStringLiteral("SELECT DISTINCT account_state FROM users")), QStringList{"BLOCKED"});
    QCOMPARE(QuerySqliteRows(db, QStringLiteral("SELECT count(*) FROM login_pas")),
             QStringList{QString::number(created)});
    QCOMPARE(QJsonDocument::fromJson(FileBytes(report)).object().value(QStringLiteral("undoOf")).toInt(), 1);

    const Finished listed = RunSync({"history", "--database", db});
    // The plain-text listing shows both links: run 1 as undone by 2, and run 2 as the undo of 1.
    QVERIFY2(listed.out.contains("undone by 2") && listed.out.contains("undo of 1"), listed.out.constData());
    const QStringList afterUndo = QuerySqliteDump(db);
    // Asking again for run 1 by id is refused with status 1, and the dump stays as the first undo
    // left it.
    const Finished again = RunSync({"undo", "--database", db, "--run", "1"});
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.err.contains(QStringLiteral("already undone")), qPrintable(again.err));
    QCOMPARE(QuerySqliteDump(db), afterUndo);
}

void TestSyncJournal::SourceGuardRefusesUnlessNewSource()
{
    const QString db = NewDatabase(QStringLiteral("guard.sqlite"));
    // One earlier run is journaled from a directory source, with server, base DN and group given.
    // The next workbook run therefore reads from a different source than the last run did.
    ExecuteSqlite(
        db, QStringLiteral("INSERT INTO velmora_runs (started, ended, program, mode, source_kind, source_server, "
                           "source_base_dn, source_group, created, reactivated, updated, unchanged, newly_blocked, "
                           "skipped, departments_created) VALUES ('2026-01-01T00:00:00Z', '2026-01-01T00:00:01Z', "
                           "'velmora-sync', 'directory', 'directory', 'ldap://dc1', 'DC=example,DC=com', "
                           "'CN=VelmoraUsers,CN=Users,DC=example,DC=com', 0, 0, 0, 0, 0, 0, 0);\n"));
    const QStringList dump = QuerySqliteDump(db);
    // A run from a different source than the last one is refused with status 3. Its message names
    // --new-source, and nothing is changed.
    const Finished refused = RunSync({"workbook", "--input", Staff, "--database", db});
    QCOMPARE(refused.exitCode, 3);
    QVERIFY2(refused.err.contains(QStringLiteral("--new-source")), qPrintable(refused.err));
    QCOMPARE(QuerySqliteDump(db), dump);
    // With --new-source the same run is let through.
    const Finished accepted = RunSync({"workbook", "--input", Staff, "--database", db, "--new-source"});
    QVERIFY2(accepted.exitCode == 0, qPrintable(accepted.err));
}

void TestSyncJournal::DatabaseWithoutJournal()
{
    const QString db = NewDatabase(QStringLiteral("plain.sqlite"));
    // Dropping all three journal tables leaves a database with no journal at all, and a workbook
    // run still succeeds on it.
    ExecuteSqlite(db, QStringLiteral("DROP TABLE velmora_run_changes;\nDROP TABLE velmora_runs;\n"
                                     "DROP TABLE velmora_journal_layout;\n"));
    const Finished run = RunSync({"workbook", "--input", Staff, "--database", db});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // history and undo have nothing to read without a journal. Each ends with status 1 and names
    // journal-sqlite.sql, the script that adds the journal.
    for (const QString& command : {QStringLiteral("history"), QStringLiteral("undo")}) {
        const Finished finished = RunSync({command, "--database", db});
        QCOMPARE(finished.exitCode, 1);
        QVERIFY2(finished.err.contains(QStringLiteral("journal-sqlite.sql")), qPrintable(finished.err));
    }
}

// Values are the source's or a person's: in the text form a line end, an
// escape sequence or a direction override in one is shown as an escape, never
// as lines or reordering of its own; the JSON form keeps the value as it is.
void TestSyncJournal::HistoryTextShowsControlCharactersEscaped()
{
    // A journal written by hand: one run and one change, whose values hold control characters
    // built with SQLite's char() and ||. The login itself contains a line end.
    const QString db = NewDatabase(QStringLiteral("forged.sqlite"));
    // before, a line that is only "\.", after; a tab, an escape sequence, a
    // right-to-left override, a quote and a backslash.
    const QString forged = QStringLiteral("'before' || char(10) || '\\.' || char(13, 10) || 'after'");
    const QString odd = QStringLiteral("'a' || char(9) || char(27) || '[2J' || char(8238) || 'b\"c\\n'");
    // os_user is 'me', then a line end, then "7  fake run". Printed raw, this would look like a
    // second run line in the listing. source_path also holds a line end.
    ExecuteSqlite(db, QStringLiteral(
                          "INSERT INTO velmora_runs (started, ended, program, mode, os_user, host, source_kind, "
                          "source_path, created, reactivated, updated, unchanged, newly_blocked, skipped, "
                          "departments_created) VALUES ('2026-01-01T00:00:00Z', '2026-01-01T00:00:01Z', "
                          "'velmora-sync', 'workbook', 'me' || char(10) || '7  fake run', 'host', 'workbook', "
                          "'/tmp/staff' || char(10) || '.xlsx', 0, 0, 1, 0, 0, 0, 0);\n"
                          "INSERT INTO velmora_run_changes (run_id, seq, login, change, before_account_state, "
                          "before_fullname, before_email, after_account_state, after_fullname, after_email) "
                          "VALUES (1, 1, 'u1' || char(10) || 'u2', 'updated', 'ACTIVE', 'Old', 'x', 'ACTIVE', %1, "
                          "%2);\n")
                          .arg(forged, odd));

    const Finished listed = RunSync({"history", "--database", db});
    QVERIFY2(listed.exitCode == 0, qPrintable(listed.err));
    // The whole listing holds exactly one newline: the single run's line, with every embedded line
    // end escaped.
    QCOMPARE(listed.out.count('\n'), 1);
    // Inside that line, the embedded line ends appear as a backslash followed by n.
    QVERIFY2(listed.out.contains("me\\n7  fake run") && listed.out.contains("/tmp/staff\\n.xlsx"),
             listed.out.constData());

    const Finished one = RunSync({"history", "--database", db, "--run", "1"});
    QVERIFY2(one.exitCode == 0, qPrintable(one.err));
    const QList<QByteArray> lines = one.out.split('\n');
    QCOMPARE(lines.size(), 3);  // the run, its one change, nothing after the last line end
    // The line end inside the login is shown as \n, so the change line still starts with its
    // two-space indent.
    QVERIFY2(lines[1].startsWith("  u1\\nu2  updated  "), lines[1].constData());
    // Values are shown in quotes. Line ends become \n and \r, and the backslash of the "\." line
    // is doubled so it cannot be read as an escape itself.
    QVERIFY2(lines[1].contains("FullName: \"Old\" -> \"before\\n\\\\.\\r\\nafter\""), lines[1].constData());
    QVERIFY2(lines[1].contains("Email: \"x\" -> \"a\\t\\u001b[2J\\u202eb\\\"c\\\\n\""), lines[1].constData());

    const Finished json = RunSync({"history", "--database", db, "--run", "1", "--json"});
    QVERIFY2(json.exitCode == 0, qPrintable(json.err));
    const QJsonObject after = QJsonDocument::fromJson(json.out)
                                  .object()
                                  .value(QStringLiteral("changes"))
                                  .toArray()
                                  .first()
                                  .toObject()
                                  .value(QStringLiteral("after"))
                                  .toObject();
    // The JSON form holds the raw characters, including the line ends and the lone backslash.
    QCOMPARE(after.value(QStringLiteral("FullName")).toString(), QStringLiteral("before\n\\.\r\nafter"));
}

// A script that retries `undo`, or two started at once: the run is undone
// once; the newest run then being an undo, plain undo refuses and names the
// way to redo, which stays open by id.
void TestSyncJournal::RepeatedUndoRefusesToRedo()
{
    const QString db = NewDatabase(QStringLiteral("retried.sqlite"));
    // One workbook run for the two undo processes below to race over.
    const Finished run = RunSync({"workbook", "--input", Staff, "--database", db});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The account states right after the run, compared again once the undo itself has been undone.
    const QStringList blocked = QuerySqliteRows(db, QStringLiteral("SELECT account_state FROM users"));
    // The limit is off so the size of the run never decides the outcome; only the journal does.
    const QStringList undo{"undo", "--database", db, "--max-block", "off"};

    // Two at once: one undoes, the other then finds the undo newest.
    QProcess first;
    QProcess second;
    // Both processes are started before either is waited for, so they may run at the same time.
    first.start(Program, undo);
    second.start(Program, undo);
    QVERIFY(first.waitForFinished(120000) && second.waitForFinished(120000));
    // Exactly one of them undoes run 1 and exits with 0. The other finds that undo as the newest
    // run and refuses with 1. Either order is accepted.
    QCOMPARE(QList<int>({first.exitCode(), second.exitCode()}) == QList<int>({0, 1})
                 || QList<int>({first.exitCode(), second.exitCode()}) == QList<int>({1, 0}),
             true);
    QCOMPARE(QuerySqliteRows(db, QStringLiteral("SELECT DISTINCT account_state FROM users")), QStringList{"BLOCKED"});
    const QStringList undone = QuerySqliteDump(db);

    // A retry after it: refused, nothing changed, the way to redo named.
    const Finished retried = RunSync(undo);
    QCOMPARE(retried.exitCode, 1);
    // The refusal names run 2 as the undo of run 1 and gives the command that would take it back.
    QVERIFY2(retried.err.contains(QStringLiteral("is itself the undo of run 1: nothing was changed."))
                 && retried.err.contains(QStringLiteral("undo --run 2")),
             qPrintable(retried.err));
    QCOMPARE(QuerySqliteDump(db), undone);
    // A dry run of the same plain undo is refused the same way.
    const Finished dry = RunSync(undo + QStringList{"--dry-run"});
    QCOMPARE(dry.exitCode, 1);
    QCOMPARE(QuerySqliteDump(db), undone);

    // By id, the undo is taken back: the run's accounts are active again.
    const Finished redone = RunSync(undo + QStringList{"--run", "2"});
    QVERIFY2(redone.exitCode == 0, qPrintable(redone.err));
    QCOMPARE(QuerySqliteRows(db, QStringLiteral("SELECT account_state FROM users")), blocked);
    // The newest run is now the undo of run 2, so a plain undo is refused again.
    QCOMPARE(RunSync(undo).exitCode, 1);
}

// Part of a journal is no journal: the run stops before it writes, naming
// what is missing and the file that adds it; history and undo say the same.
void TestSyncJournal::PartOfAJournalStopsTheRun_data()
{
    QTest::addColumn<QStringList>("dropped");
    // Each row drops the named journal tables from a fresh schema.
    QTest::newRow("changes") << QStringList{"velmora_run_changes"};
    QTest::newRow("runs") << QStringList{"velmora_runs"};
    QTest::newRow("layout") << QStringList{"velmora_journal_layout"};
    // With two tables missing at once, the error must name both of them.
    QTest::newRow("runs and changes") << QStringList{"velmora_run_changes", "velmora_runs"};
}

void TestSyncJournal::PartOfAJournalStopsTheRun()
{
    QFETCH(QStringList, dropped);
    // The data tag keeps each row's database separate.
    const QString db = NewDatabase(QStringLiteral("half-%1.sqlite").arg(QTest::currentDataTag()));
    for (const QString& table : dropped)
        ExecuteSqlite(db, QStringLiteral("DROP TABLE %1;\n").arg(table));
    const QStringList dump = QuerySqliteDump(db);
    // A real run, a dry run, history and undo. Each of them must stop with status 1 before it
    // writes anything.
    const QList<QStringList> commands{{"workbook", "--input", Staff, "--database", db},
                                      {"workbook", "--input", Staff, "--database", db, "--dry-run"},
                                      {"history", "--database", db},
                                      {"undo", "--database", db}};
    for (const QStringList& command : commands) {
        const Finished finished = RunSync(command);
        QCOMPARE(finished.exitCode, 1);
        // Every dropped table is named in the error, along with journal-sqlite.sql and the
        // statement that nothing was changed.
        for (const QString& table : dropped)
            QVERIFY2(finished.err.contains(table), qPrintable(finished.err));
        QVERIFY2(finished.err.contains(QStringLiteral("nothing was changed"))
                     && finished.err.contains(QStringLiteral("journal-sqlite.sql")),
                 qPrintable(finished.err));
        // The dump is checked after every command, so the real run is shown to have written
        // nothing either.
        QCOMPARE(QuerySqliteDump(db), dump);
    }
}

// A run older than the oldest kept was pruned: undo and history say so and
// name the setting; an id the journal never had is only not there.
void TestSyncJournal::PrunedRunSaysSo()
{
    const QString db = NewDatabase(QStringLiteral("retention.sqlite"));
    // Two runs give the journal ids 1 and 2.
    for (int run = 0; run < 2; ++run)
        QCOMPARE(RunSync({"workbook", "--input", Staff, "--database", db}).exitCode, 0);
    // As retention forgets a run: its changes and its entry.
    ExecuteSqlite(db, QStringLiteral("DELETE FROM velmora_run_changes WHERE run_id = 1;\n"
                                     "DELETE FROM velmora_runs WHERE id = 1;\n"));
    // The oldest kept run is now 2. Id 1 lies below it and so counts as pruned, while id 9 lies
    // above every id the journal has held.
    const QStringList dump = QuerySqliteDump(db);
    for (const QString& command : {QStringLiteral("undo"), QStringLiteral("history")}) {
        // For run 1, each command answers with status 1, says the run was pruned and names the
        // JournalDays setting.
        const Finished pruned = RunSync({command, "--database", db, "--run", "1"});
        QCOMPARE(pruned.exitCode, 1);
        QVERIFY2(pruned.err.contains(QStringLiteral("no longer holds run 1: it was pruned"))
                     && pruned.err.contains(QStringLiteral("JournalDays")),
                 qPrintable(pruned.err));
        // For run 9, each command only says the journal holds no such run, without the word
        // pruned.
        const Finished never = RunSync({command, "--database", db, "--run", "9"});
        QCOMPARE(never.exitCode, 1);
        QVERIFY2(never.err.contains(QStringLiteral("holds no run 9")) && !never.err.contains(QStringLiteral("pruned")),
                 qPrintable(never.err));
    }
    // None of the four calls wrote anything.
    QCOMPARE(QuerySqliteDump(db), dump);
}

void TestSyncJournal::BlockReasons_data()
{
    QTest::addColumn<bool>("reasonsTable");  // false: a journal of layout 1, before the reasons
    QTest::newRow("journal with reasons") << true;
    QTest::newRow("older journal") << false;
}

// Why each account is blocked: in the preview, in the journal, in a
// person's story; an older journal keeps working without the reasons.
void TestSyncJournal::BlockReasons()
{
    QFETCH(bool, reasonsTable);
    // The row's flag is part of the file names, so the two rows use separate databases and
    // workbooks.
    const QString db = NewDatabase(QStringLiteral("reasons-%1.sqlite").arg(reasonsTable));
    // Three active accounts are seeded. 'gone' is absent from the workbook, 'Ghost' appears in it
    // with different letter case, and the third has a can_update value that is neither yes nor no.
    ExecuteSqlite(db,
                  QStringLiteral("INSERT INTO login_pas (\"Login\", password) VALUES ('gone', '1'), ('ghost', '1'), "
                                 "('alee', '1');\n"
                                 "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) VALUES "
                                 "('ACTIVE', 'gone', 'OFFLINE', 'Gone Person', 'yes'), "
                                 "('ACTIVE', 'Ghost', 'OFFLINE', 'Ghost Writer', 'yes'), "
                                 "('ACTIVE', 'alee', 'OFFLINE', 'Ann Lee', 'ask me');\n"));
    // For the older journal, the reasons table is dropped and the layout table keeps only version
    // 1.
    if (!reasonsTable) {
        ExecuteSqlite(db, QStringLiteral("DROP TABLE velmora_block_reasons;\n"
                                         "DELETE FROM velmora_journal_layout WHERE version > 1;\n"));
    }
    // Each expected preview line joins the login, the full name and the reason for the block with
    // '|'.
    const QStringList expected{
        "gone|Gone Person|left the source",
        "Ghost|Ghost Writer|skipped in the source (row 3: no birth date)",
        "alee|Ann Lee|can_update is neither yes nor no",
    };
    // Row 3 names ghost but has no birth date: the run passes it over.
    const QString staff = dir_.filePath(QStringLiteral("reasons-%1.xlsx").arg(reasonsTable));
    // openpyxl writes a header row, then three people with logins in the tenth column. The login
    // in the second data row (sheet row 3) matches the seeded 'Ghost'.
    RunToEnd(QStringLiteral("/usr/bin/python3"),
             {"-c",
              "import sys, openpyxl\n"
              "book = openpyxl.Workbook(); sheet = book.active\n"
              "sheet.append(['Dept', 'Name', 'Birth', None, None, 'Phone', 'Mail', 'Title', None, 'Login'])\n"
              "sheet.append([None, 'Ann Lee', '1985', None, None, None, None, None, None, 'alee'])\n"
              "sheet.append([None, 'Ghost Writer', None, None, None, None, None, None, None, 'ghost'])\n"
              "sheet.append([None, 'Eve Early', '1970', None, None, None, None, None, None, 'eearly'])\n"
              "book.save(sys.argv[1])\n",
              staff});

    const Finished preview = RunSync({"workbook", "--input", staff, "--database", db, "--dry-run"});
    QVERIFY2(preview.exitCode == 0, qPrintable(preview.err));
    for (const QString& line : expected)
        QVERIFY2(preview.out.contains(("\nProcessing: " + line + "\n").toUtf8()), preview.out.constData());

    const QString report = dir_.filePath(QStringLiteral("reasons-%1.json").arg(reasonsTable));
    // The limit is off so the three blocks go through.
    const Finished run =
        RunSync({"workbook", "--input", staff, "--database", db, "--max-block", "off", "--report", report});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // An older journal says once what it cannot keep, naming the script.
    const QJsonArray notices = QJsonDocument::fromJson(FileBytes(report)).object().value(u"notices").toArray();
    // With the older journal, the report holds one notice and stderr names the script once. With
    // the reasons table there is neither.
    QCOMPARE(notices.size(), reasonsTable ? 0 : 1);
    QCOMPARE(run.err.count(QStringLiteral("journal-sqlite.sql")), reasonsTable ? 0 : 1);
    if (!reasonsTable)
        QVERIFY2(notices.first().toString().contains(QStringLiteral("journal-sqlite.sql")), qPrintable(run.err));
    if (reasonsTable) {
        // Each reason is joined to its change on run id and sequence number. Ordered by login
        // under SQLite's default binary collation, 'Ghost' sorts before the lowercase logins.
        const QStringList recorded = QuerySqliteRows(
            db, QStringLiteral("SELECT c.login || '|' || r.reason FROM velmora_block_reasons r JOIN "
                               "velmora_run_changes c ON c.run_id = r.run_id AND c.seq = r.seq ORDER BY c.login"));
        QCOMPARE(recorded, (QStringList{"Ghost|skipped in the source (row 3: no birth date)",
                                        "alee|can_update is neither yes nor no", "gone|left the source"}));
    }

    // The story of one person, the login's letter case aside, newest first.
    const Finished story = RunSync({"history", "--database", db, "--login", "GHOST"});
    QVERIFY2(story.exitCode == 0, qPrintable(story.err));
    QVERIFY2(story.out.startsWith("1  "), story.out.constData());
    QCOMPARE(story.out.contains("reason: skipped in the source (row 3: no birth date)"), reasonsTable);
    const Finished json = RunSync({"history", "--database", db, "--login", "ghost", "--json"});
    // There is one entry: this login's newly blocked change from the run.
    const QJsonArray entries = QJsonDocument::fromJson(json.out).array();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().toObject().value(u"change").toObject().value(u"change").toString(),
             QStringLiteral("newlyBlocked"));

    // Undone, the accounts the run created are blocked again: by the undo.
    const Finished undone = RunSync({"undo", "--database", db, "--max-block", "off"});
    QVERIFY2(undone.exitCode == 0, qPrintable(undone.err));
    // That account's story holds two entries, newest first. The first is the undo's block, whose
    // reason names run 1 when reasons are kept and is empty otherwise. The second is the creation.
    const Finished eve = RunSync({"history", "--database", db, "--login", "eearly", "--json"});
    const QJsonArray eveEntries = QJsonDocument::fromJson(eve.out).array();
    QCOMPARE(eveEntries.size(), 2);
    QCOMPARE(eveEntries.first().toObject().value(u"reason").toString(),
             reasonsTable ? QStringLiteral("undo of run 1") : QString());
    QCOMPARE(eveEntries.last().toObject().value(u"change").toObject().value(u"change").toString(),
             QStringLiteral("created"));
}

QTEST_GUILESS_MAIN(TestSyncJournal)
#include "TestSyncJournal.moc"
