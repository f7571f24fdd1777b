// The History window of both windows (their shared code) over a journal
// written here: the runs, the run selected and its changes, the filter, the
// pages of a large run, and "Undo this run..." asking as Undo... does.

#include "ErrorReporter.h"
#include "HistoryWindow.h"
#include "JournalChangesModel.h"
#include "JournalRunsModel.h"
#include "RunHistory.h"
#include "ShellTestSupport.h"
#include "TForm1.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <memory>

namespace {

// Two source runs and the undo of the second, then a run of many changes.
const QString Journal = QStringLiteral(
    "INSERT INTO velmora_runs (id, started, ended, program, mode, os_user, host, source_kind, source_path, "
    "created, reactivated, updated, unchanged, newly_blocked, skipped, departments_created) VALUES "
    "(1, '2026-03-01T09:59:00Z', '2026-03-01T10:00:00Z', 'VelmoraTesselExcel', 'workbook', 'ops', 'desk1', "
    "'workbook', '/srv/velmora/staff.xlsx', 2, 0, 1, 5, 1, 0, 1);\n"
    "INSERT INTO velmora_runs (id, started, ended, program, mode, os_user, host, source_kind, source_server, "
    "source_group, created, reactivated, updated, unchanged, newly_blocked, skipped, departments_created, undone_by) "
    "VALUES (2, '2026-03-02T07:00:00Z', '2026-03-02T07:01:00Z', 'velmora-sync', 'directory', 'velmora', 'sync1', "
    "'directory', 'ldaps://dc1', 'Staff', 0, 1, 0, 8, 0, 0, 0, 3);\n"
    "INSERT INTO velmora_runs (id, started, ended, program, mode, os_user, host, source_kind, source_server, "
    "source_group, created, reactivated, updated, unchanged, newly_blocked, skipped, departments_created, undo_of) "
    "VALUES (3, '2026-03-02T08:00:00Z', '2026-03-02T08:00:05Z', 'VelmoraTesselAD', 'undo', 'ops', 'desk1', "
    "'directory', 'ldaps://dc1', 'Staff', 0, 0, 0, 0, 1, 0, 0, 2);\n"
    "INSERT INTO velmora_run_changes (run_id, seq, login, change, after_account_state, after_fullname, "
    "after_department, after_can_update) VALUES "
    "(1, 1, 'alee', 'created', 'ACTIVE', 'Ann Lee', 'Sales', 'yes'), "
    "(1, 2, 'ivanov', 'created', 'ACTIVE', 'Иван Петров', 'Sales', 'yes');\n"
    "INSERT INTO velmora_run_changes (run_id, seq, login, change, before_account_state, before_fullname, "
    "before_department, before_can_update, after_account_state, after_fullname, after_department, after_can_update) "
    "VALUES (1, 3, 'bstone', 'updated', 'ACTIVE', 'Bob Stone', 'Sales', 'yes', 'ACTIVE', 'Bob Stone', 'Legal', 'yes'), "
    "(1, 4, 'cgray', 'newlyBlocked', 'ACTIVE', 'Carol Gray', 'Sales', 'yes', 'BLOCKED', 'Carol Gray', 'Sales', "
    "'yes');\n");

// Run 4: `count` people updated, user1 ... userN, named Person 1 ... N.
QString LargeRun(int count)
{
    // A recursive CTE counts 1 to count and inserts one 'updated' change per number, with
    // telephone 100 → 200 and the full name unchanged. %1 fills both the updated count and the CTE
    // bound.
    return QStringLiteral(
               "INSERT INTO velmora_runs (id, started, ended, program, mode, source_kind, source_path, created, "
               "reactivated, updated, unchanged, newly_blocked, skipped, departments_created) VALUES (4, "
               "'2026-03-03T07:00:00Z', '2026-03-03T07:05:00Z', 'velmora-sync', 'workbook', 'workbook', 'big.xlsx', "
               "0, 0, %1, 0, 0, 0, 0);\n"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
               "INSERT INTO velmora_run_changes (run_id, seq, login, change, before_account_state, before_fullname, "
               "before_telephone, after_account_state, after_fullname, after_telephone) "
               "SELECT 4, i, 'user' || i, 'updated', 'ACTIVE', 'Person ' || i, '100', 'ACTIVE', 'Person ' || i, "
               "'200' FROM n;\n")
        .arg(count);
}

QStringList Column(const QAbstractItemModel& model, int column)
{
    // Reads one column's display text for each row, in model order. Only rows already fetched are
    // counted.
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row)
        texts << model.index(row, column).data().toString();
    return texts;
}

bool WaitForChanges(HistoryWindow& history)
{
    // Polls the changes model for up to 30 s. It returns false on timeout, so callers can QVERIFY
    // the result.
    return QTest::qWaitFor([&history] { return !history.Changes->IsLoading(); }, 30000);
}

}  // namespace

class TestHistoryWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void RunsNewestFirstInLocalTime();
    void SelectedRunShowsItsChanges();
    void FilterByLoginOrName_data();
    void FilterByLoginOrName();
    void LargeRunComesInPages();
    void WithoutJournalSaysHowToAddIt();
    void UndoThisRunAsks_data();
    void UndoThisRunAsks();

private:
    std::unique_ptr<TForm1> MakeWindow();
    HistoryWindow* OpenHistory(TForm1& window);

    std::unique_ptr<QTemporaryDir> dir_;
    QString dataBase_;
    QStringList reported_;
    std::unique_ptr<FakePasswordStore> passwords_;
};

void TestHistoryWindow::initTestCase()
{
    // A zone away from UTC, so that local time shows.
    qputenv("TZ", "Asia/Tokyo");
    // tzset makes the C library read TZ again, so local times are UTC+9: 2026-03-02T08:00:05Z
    // shows as 17:00:05.
    tzset();
}

void TestHistoryWindow::init()
{
    // Each test gets a new SQLite users database with no journal rows, unless the test adds some.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    dataBase_ = dir_->filePath(QStringLiteral("UsersDB.sqlite"));
    CreateSqliteUserDatabase(dataBase_);
    // The same password store is handed to every window this test makes.
    passwords_ = std::make_unique<FakePasswordStore>();
    reported_.clear();
    ErrorReporter::SetHandler([this](const QString& text) { reported_ << text; });
}

void TestHistoryWindow::cleanup()
{
    ErrorReporter::SetHandler({});
}

std::unique_ptr<TForm1> TestHistoryWindow::MakeWindow()
{
    TForm1::Setup setup;
    // The window's storage file lives in the test's temporary directory.
    setup.storagePath = dir_->filePath(QStringLiteral("VelmoraTesselExcel.INI"));
    setup.dataBasePasswordStore = passwords_.get();
    auto window = std::make_unique<TForm1>(setup);
    // The DataBase field names the test database, which the History window then reads.
    window->FilenameEdit2->setText(dataBase_);
    window->show();
    return window;
}

// Through the History button, as a person opens it; the runs are read.
HistoryWindow* TestHistoryWindow::OpenHistory(TForm1& window)
{
    QTest::mouseClick(window.HistoryButton, Qt::LeftButton);
    HistoryWindow* history = window.History();
    // Returns null if the click opened no visible window, if RunsShownNow does not arrive within
    // 30 s, or if the first load of changes does not finish in time.
    if (!history || !history->isVisible())
        return nullptr;
    QSignalSpy shown(history, &HistoryWindow::RunsShownNow);
    if (!shown.wait(30000) || !WaitForChanges(*history))
        return nullptr;
    return history;
}

void TestHistoryWindow::RunsNewestFirstInLocalTime()
{
    ExecuteSqlite(dataBase_, Journal);
    auto window = MakeWindow();
    HistoryWindow* history = OpenHistory(*window);
    QVERIFY(history);
    QCOMPARE(history->windowTitle(), QStringLiteral("VelmoraTesselExcel - History"));
    QVERIFY(history->StatusLabel->isHidden());
    const JournalRunsModel& runs = *history->Runs;
    // Runs are listed newest first by id.
    QCOMPARE(Column(runs, JournalRunsModel::IdColumn), QStringList({"3", "2", "1"}));
    // Each shown time is the run's ended time in local time. Run 3 started at 08:00:00 but shows
    // 17:00:05, from ended 08:00:05Z; run 1's 10:00:00Z shows as 19:00:00.
    QCOMPARE(Column(runs, JournalRunsModel::TimeColumn),
             QStringList({"2026-03-02 17:00:05", "2026-03-02 16:01:00", "2026-03-01 19:00:00"}));
    // Only run 3's mode is added, as "(undo)"; the workbook and directory modes are not shown.
    QCOMPARE(Column(runs, JournalRunsModel::ProgramColumn),
             QStringList({"VelmoraTesselAD (undo)", "velmora-sync", "VelmoraTesselExcel"}));
    QCOMPARE(Column(runs, JournalRunsModel::UserColumn), QStringList({"ops@desk1", "velmora@sync1", "ops@desk1"}));
    // Directory runs show the group, then the server in parentheses; workbook runs show the path.
    QCOMPARE(Column(runs, JournalRunsModel::SourceColumn),
             QStringList({"directory Staff (ldaps://dc1)", "directory Staff (ldaps://dc1)",
                          "workbook /srv/velmora/staff.xlsx"}));
    // Row 2 is run 1. The counts follow their own order, with updated before reactivated, unlike
    // the column order in the insert.
    QCOMPARE(runs.index(2, JournalRunsModel::CountsColumn).data().toString(),
             QStringLiteral("created 2, updated 1, reactivated 0, unchanged 5, newly blocked 1, skipped 0, "
                            "departments created 1"));
    // The text comes from undo_of and undone_by; run 1 has neither.
    QCOMPARE(Column(runs, JournalRunsModel::UndoColumn), QStringList({"undo of 2", "undone by 3", ""}));
    // The newest is selected at first; an undone run cannot be undone again.
    QCOMPARE(history->SelectedRun(), std::optional<qint64>(3));
    QVERIFY(history->UndoRunButton->isEnabled());
    history->SelectRun(2);
    QVERIFY(!history->UndoRunButton->isEnabled());
    QVERIFY(reported_.isEmpty());
}

void TestHistoryWindow::SelectedRunShowsItsChanges()
{
    ExecuteSqlite(dataBase_, Journal);
    auto window = MakeWindow();
    HistoryWindow* history = OpenHistory(*window);
    QVERIFY(history);
    QCOMPARE(history->Changes->rowCount(), 0);  // run 3 journaled no account
    history->SelectRun(1);
    QVERIFY(WaitForChanges(*history));
    const JournalChangesModel& changes = *history->Changes;
    // Changes are listed in seq order.
    QCOMPARE(Column(changes, JournalChangesModel::LoginColumn), QStringList({"alee", "ivanov", "bstone", "cgray"}));
    QCOMPARE(Column(changes, JournalChangesModel::KindColumn),
             QStringList({"created", "created", "updated", "newlyBlocked"}));
    // Each changed column appears as name: before → after, with - where there is no before value.
    // For updates, only columns that differ appear: bstone shows just Department.
    QCOMPARE(Column(changes, JournalChangesModel::ColumnsColumn),
             QStringList({"account_state: - → \"ACTIVE\"; FullName: - → \"Ann Lee\"; Department: - → \"Sales\"; "
                          "can_update: - → \"yes\"",
                          "account_state: - → \"ACTIVE\"; FullName: - → \"Иван Петров\"; Department: - → \"Sales\"; "
                          "can_update: - → \"yes\"",
                          "Department: \"Sales\" → \"Legal\"", "account_state: \"ACTIVE\" → \"BLOCKED\""}));
    QCOMPARE(changes.headerData(JournalChangesModel::ReasonColumn, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("Reason"));
    // The header reads Reason, yet every row is empty, since the inserted rows carry no reason.
    QCOMPARE(Column(changes, JournalChangesModel::ReasonColumn), QStringList({"", "", "", ""}));
    QVERIFY(changes.IsComplete());
}

void TestHistoryWindow::FilterByLoginOrName_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("logins");
    // Matching is a case-insensitive substring of the login or the full name. "e" matches alee and
    // bstone but not cgray (Carol Gray) or ivanov, whose name is Cyrillic.
    QTest::newRow("none") << QString() << QStringList({"alee", "ivanov", "bstone", "cgray"});
    QTest::newRow("login, other case") << QStringLiteral("BSTONE") << QStringList({"bstone"});
    QTest::newRow("part of a name") << QStringLiteral("ann l") << QStringList({"alee"});
    QTest::newRow("Cyrillic name, other case") << QStringLiteral("ИВАН") << QStringList({"ivanov"});
    QTest::newRow("login and name") << QStringLiteral("e") << QStringList({"alee", "bstone"});
    QTest::newRow("nobody") << QStringLiteral("zz") << QStringList();
}

void TestHistoryWindow::FilterByLoginOrName()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, logins);
    ExecuteSqlite(dataBase_, Journal);
    auto window = MakeWindow();
    HistoryWindow* history = OpenHistory(*window);
    QVERIFY(history);
    history->SelectRun(1);
    QVERIFY(WaitForChanges(*history));
    history->FilterEdit->setText(filter);
    // The spy is made after setText; the test depends on PageShown arriving later.
    QSignalSpy shown(history->Changes, &JournalChangesModel::PageShown);
    // An empty filter set on an empty edit changes nothing, so no page is awaited.
    if (!filter.isEmpty())
        QVERIFY(shown.wait(10000));
    QVERIFY(WaitForChanges(*history));
    QCOMPARE(Column(*history->Changes, JournalChangesModel::LoginColumn), logins);
    // Another run keeps the filter.
    history->SelectRun(2);
    QVERIFY(WaitForChanges(*history));
    // Run 2 has no journaled changes, so no rows are shown.
    QCOMPARE(history->Changes->rowCount(), 0);
}

// A large run shows its first page, not the whole run; scrolling reads on;
// a filter finds people deep in the run.
void TestHistoryWindow::LargeRunComesInPages()
{
    // Five full pages plus 7 rows, so the run ends with a partial page.
    const int count = 5 * JournalChangesModel::PageRows + 7;
    ExecuteSqlite(dataBase_, Journal + LargeRun(count));
    auto window = MakeWindow();
    HistoryWindow* history = OpenHistory(*window);
    QVERIFY(history);
    QCOMPARE(history->SelectedRun(), std::optional<qint64>(4));
    JournalChangesModel& changes = *history->Changes;
    // Only the first page is loaded at first.
    QCOMPARE(changes.rowCount(), JournalChangesModel::PageRows);
    QVERIFY(!changes.IsComplete());
    QCOMPARE(changes.index(0, JournalChangesModel::ColumnsColumn).data().toString(),
             QStringLiteral("Telephone: \"100\" → \"200\""));
    // Scrolling to the bottom makes the view fetch the next page.
    history->ChangesView->scrollToBottom();
    QVERIFY(QTest::qWaitFor([&] { return changes.rowCount() > JournalChangesModel::PageRows; }, 10000));
    // Fetches page after page until nothing is left and no load is running.
    while (changes.canFetchMore({}) || changes.IsLoading()) {
        changes.fetchMore({});
        QVERIFY(WaitForChanges(*history));
    }
    QCOMPARE(changes.rowCount(), count);
    QCOMPARE(changes.index(count - 1, JournalChangesModel::LoginColumn).data().toString(),
             QStringLiteral("user%1").arg(count));

    QSignalSpy shown(&changes, &JournalChangesModel::PageShown);
    // An uppercase filter still matches: "Person 100" and "Person 1000" to "Person 1007" all
    // contain it. The filtered rows fit in one page, so the model is complete.
    history->FilterEdit->setText(QStringLiteral("PERSON 100"));
    QVERIFY(shown.wait(10000));
    QVERIFY(changes.IsComplete());
    QCOMPARE(Column(changes, JournalChangesModel::LoginColumn),
             QStringList({"user100", "user1000", "user1001", "user1002", "user1003", "user1004", "user1005",
                          "user1006", "user1007"}));
}

// The same words as velmora-sync history: how to add the journal.
void TestHistoryWindow::WithoutJournalSaysHowToAddIt()
{
    const QString bare = dir_->filePath(QStringLiteral("bare.sqlite"));
    // A users table without journal tables.
    ExecuteSqlite(bare, QStringLiteral("CREATE TABLE users (Login TEXT, account_state TEXT);"));
    QString expected;
    try {
        // Building RunHistory on it throws, and the message becomes the expected text.
        RunHistory history(bare);
    } catch (const VelmoraError& error) {
        expected = error.Message();
    }
    QVERIFY(expected.contains(QStringLiteral("journal-sqlite.sql")));
    auto window = MakeWindow();
    window->FilenameEdit2->setText(bare);
    HistoryWindow* history = OpenHistory(*window);
    QVERIFY(history);
    QVERIFY(history->StatusLabel->isVisible());
    // The window shows the same message and reports no error.
    QCOMPARE(history->StatusLabel->text(), expected);
    QCOMPARE(history->Runs->rowCount(), 0);
    QVERIFY(!history->UndoRunButton->isEnabled());
    QVERIFY(reported_.isEmpty());
}

void TestHistoryWindow::UndoThisRunAsks_data()
{
    QTest::addColumn<std::optional<Qt::Key>>("key");  // none: click the first (undo) button
    QTest::addColumn<bool>("undone");
    QTest::addColumn<bool>("fieldChanged");  // the DataBase field names another database by the click
    // Return triggers the default button, which does not undo.
    QTest::newRow("Enter: the default stops") << std::optional<Qt::Key>(Qt::Key_Return) << false << false;
    QTest::newRow("Escape: stop") << std::optional<Qt::Key>(Qt::Key_Escape) << false << false;
    QTest::newRow("undo") << std::optional<Qt::Key>() << true << false;
    QTest::newRow("undo, the field changed since") << std::optional<Qt::Key>() << true << true;
}

// The run selected, not the newest: two runs (the second changed nobody),
// the first undone from the History window; the question is asked over the
// main window as Undo... asks it.
void TestHistoryWindow::UndoThisRunAsks()
{
    QFETCH(std::optional<Qt::Key>, key);
    QFETCH(bool, undone);
    QFETCH(bool, fieldChanged);
    auto window = MakeWindow();
    // The same workbook is run twice: the first run creates alee and bstone, the second changes
    // nobody.
    window->FilenameEdit1->setText(QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/shell/two-people.xlsx"));
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT count(*) FROM velmora_runs")), QStringList{"2"});
    // The dump is kept to show that a stopped undo changes nothing.
    const QStringList before = QuerySqliteDump(dataBase_);

    HistoryWindow* history = OpenHistory(*window);
    QVERIFY(history);
    history->SelectRun(1);
    QVERIFY(WaitForChanges(*history));
    QCOMPARE(Column(*history->Changes, JournalChangesModel::LoginColumn), QStringList({"alee", "bstone"}));
    // The run is undone where the window read it: another database with a
    // run 1 of its own stays as it is.
    const QString other = dir_->filePath(QStringLiteral("Other.sqlite"));
    CreateSqliteUserDatabase(other);
    ExecuteSqlite(other, Journal);
    const QStringList otherBefore = QuerySqliteDump(other);
    if (fieldChanged)
        window->FilenameEdit2->setText(other);
    // Armed before the click, the watcher answers the question box with key or, if there is none,
    // with its first button.
    ModalBoxWatcher watcher;
    watcher.key = key;
    watcher.Arm();
    QSignalSpy reread(history, &HistoryWindow::RunsShownNow);
    // ClickAndWaitForRun returns once the run ends, whether it undid anything or stopped at the
    // question.
    QVERIFY(ClickAndWaitForRun(*window, history->UndoRunButton));
    QCOMPARE(watcher.seen, 1);
    QCOMPARE(watcher.objectName, QStringLiteral("questionBox"));
    // The plan line is in the memo whether or not the undo went ahead.
    QVERIFY2(window->Memo1->Lines().contains(QStringLiteral("Restore: alee (blocked)")),
             qPrintable(window->Memo1->Lines().join(u'\n')));
    if (!undone) {
        QCOMPARE(QuerySqliteDump(dataBase_), before);
    } else {
        // The undo becomes run 3, marks run 1 as undone_by 3, and leaves every user BLOCKED.
        QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT undone_by FROM velmora_runs WHERE id = 1")),
                 QStringList{"3"});
        QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT DISTINCT account_state FROM users")),
                 QStringList{"BLOCKED"});
    }
    // The window reads the journal again, the run still selected.
    QVERIFY(reread.wait(10000));
    QCOMPARE(history->SelectedRun(), std::optional<qint64>(1));
    // RowOf maps a run id to its row, because after the new read the undo run is listed first.
    QCOMPARE(history->Runs->index(history->Runs->RowOf(1), JournalRunsModel::UndoColumn).data().toString(),
             undone ? QStringLiteral("undone by 3") : QString());
    QCOMPARE(history->UndoRunButton->isEnabled(), !undone);
    // The other database is unchanged in every row, whether or not the field named it.
    QCOMPARE(QuerySqliteDump(other), otherBefore);
    QVERIFY(reported_.isEmpty());
}

QTEST_MAIN(TestHistoryWindow)
#include "TestHistoryWindow.moc"
