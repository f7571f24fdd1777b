// A run of 150,000 journaled changes in VelmoraTesselExcel's History window
// (offscreen): the time from the History click to the run's first rows on
// screen, beside `velmora-sync history --run` printing the whole run (the
// anchor, measured in the same process), medians of 3 with the spread. The
// window must show its first rows within half the anchor's time. It also
// prints the longest the window's thread went without turning its event
// loop while the rows were read and the view was scrolled through pages.
//
//   window_history_bench [changes] [rounds]      (default 150000 3)

#include "BenchStats.h"
#include "HistoryWindow.h"
#include "JournalChangesModel.h"
#include "TForm1.h"
#include "TestSupport.h"
#include "VelmoraError.h"
#include "WindowBench.h"

#include <QElapsedTimer>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Each of the twenty passes scrolls to the bottom once, then waits until the row count moves or
// the model reports itself complete.
constexpr int ScrolledPages = 20;

// Builds one SQL script: a run row with id 1 whose updated count is the number of changes, then a
// recursive CTE that writes changes with seq 1 to that number. Each change is an 'updated' one
// whose department and job title differ before and after. Both %1 take the same number, so changes
// = 3 gives seq 1, 2, 3 with logins user1, user2 and user3.
QString LargeRun(int changes)
{
    return QStringLiteral(
               "INSERT INTO velmora_runs (id, started, ended, program, mode, os_user, host, source_kind, source_path, "
               "created, reactivated, updated, unchanged, newly_blocked, skipped, departments_created) VALUES (1, "
               "'2026-03-03T07:00:00Z', '2026-03-03T07:05:00Z', 'velmora-sync', 'workbook', 'velmora', 'sync1', "
               "'workbook', '/srv/velmora/staff.xlsx', 0, 0, %1, 0, 0, 0, 0);\n"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
               "INSERT INTO velmora_run_changes (run_id, seq, login, change, before_account_state, before_fullname, "
               "before_department, before_telephone, before_email, before_jobtitle, before_can_update, "
               "after_account_state, after_fullname, after_department, after_telephone, after_email, after_jobtitle, "
               "after_can_update) SELECT 1, i, 'user' || i, 'updated', 'ACTIVE', 'Person Number ' || i, 'Sales', "
               "'+1 555 ' || i, 'user' || i || '@example.com', 'Clerk', 'yes', 'ACTIVE', 'Person Number ' || i, "
               "'Sales and Marketing', '+1 555 ' || i, 'user' || i || '@example.com', 'Senior Clerk', 'yes' FROM n;\n")
        .arg(changes);
}

// Times the whole child process, start-up included, so the anchor is what a user waits for at the
// shell.
double TimeCommand(const QString& dataBase, qsizetype& printed)
{
    QElapsedTimer clock;
    clock.start();
    const QByteArray output = RunToEnd(QStringLiteral(VELMORA_SYNC_PROGRAM),
                                       {QStringLiteral("history"), QStringLiteral("--database"), dataBase,
                                        QStringLiteral("--run"), QStringLiteral("1")},
                                       {}, 600000);
    // Counts newline bytes, which equals the printed lines when the output ends in one. The count
    // goes out through the reference, so the caller keeps only the last round's value.
    printed = output.count('\n');
    return static_cast<double>(clock.elapsed()) / 1000.0;
}

// The event loop's longest pause while `busy` holds, in seconds.
template <typename Busy>
double LongestPause(Busy busy)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    // The condition is tested before each pass, so a condition that is already false returns 0
    // without turning the loop. The gap is measured between the returns of successive passes, and
    // the first gap from the clock's start. A handler that blocks the thread for 300 ms therefore
    // shows as a pause of at least 300 ms.
    while (busy()) {
        // Processes pending events for at most 5 ms, or until none are left, so a quiet loop comes
        // back quickly and the next check of `busy` follows soon.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    }
    return static_cast<double>(longest) / 1000.0;
}

// One round's figures: seconds until the first rows are shown, the longest loop pause across both
// phases, and the row count left after scrolling.
struct WindowRound {
    double firstRows = 0;
    double longestPause = 0;
    int rowsAfterScrolling = 0;
};

// Each round builds a new main window with its own settings file in the temporary folder, so no
// state carries over from an earlier round. The database path goes into FilenameEdit2 before the
// window is shown.
WindowRound TimeWindow(const QString& dir, const QString& dataBase)
{
    NoPasswordStore passwords;
    TForm1::Setup setup;
    setup.storagePath = dir + QStringLiteral("/VelmoraTesselExcel.INI");
    setup.dataBasePasswordStore = &passwords;
    TForm1 window(setup);
    window.FilenameEdit2->setText(dataBase);
    window.show();
    // Lets the shown window finish its start-up events before the clock starts, so they are not
    // counted in the first-rows time.
    QCoreApplication::processEvents();

    WindowRound round;
    QElapsedTimer clock;
    // The clock starts just before the click, so firstRows covers opening the History window,
    // waiting for the first rows and one forced paint.
    clock.start();
    window.HistoryButton->click();
    HistoryWindow& history = *window.History();
    // Waits only while the model is empty. If rows are already there right after the click, this
    // returns at once.
    const double firstPause = LongestPause([&] { return history.Changes->rowCount() == 0; });
    // repaint() paints synchronously, so the measured time includes drawing the first rows and not
    // only loading them.
    history.ChangesView->viewport()->repaint();
    round.firstRows = static_cast<double>(clock.elapsed()) / 1000.0;
    double scrollPause = 0;
    // Once the model is complete, the remaining passes return at once with a pause of 0, so fewer
    // real pages may be read than ScrolledPages.
    for (int page = 0; page < ScrolledPages; ++page) {
        const int before = history.Changes->rowCount();
        history.ChangesView->scrollToBottom();
        scrollPause = std::max(scrollPause, LongestPause([&] {
                                   return history.Changes->rowCount() == before && !history.Changes->IsComplete();
                               }));
    }
    // The reported pause is the worse of the first load and the scrolling.
    round.longestPause = std::max(firstPause, scrollPause);
    round.rowsAfterScrolling = history.Changes->rowCount();
    return round;
}

}  // namespace

int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication app(argc, argv);
    // Both counts go through toInt, so text that is not a number reads as 0.
    const int changes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 150000;
    const int rounds = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 3;
    // The temporary folder holds the database and each round's settings file, and is removed when
    // main returns.
    QTemporaryDir dir;
    const QString dataBase = dir.filePath(QStringLiteral("UsersDB.sqlite"));
    try {
        CreateSqliteUserDatabase(dataBase);
        ExecuteSqlite(dataBase, LargeRun(changes));
        std::vector<double> command;
        std::vector<double> firstRows;
        std::vector<double> pauses;
        qsizetype printed = 0;
        int scrolled = 0;
        // The command and the window take turns on the same database in every round, so a load on
        // the machine touches both measurements alike.
        for (int round = 0; round < rounds; ++round) {
            command.push_back(TimeCommand(dataBase, printed));
            const WindowRound shown = TimeWindow(dir.path(), dataBase);
            firstRows.push_back(shown.firstRows);
            pauses.push_back(shown.longestPause);
            // Only the last round's row count is kept for the report.
            scrolled = shown.rowsAfterScrolling;
        }
        const Samples anchor(command);
        const Samples window(firstRows);
        const Samples pause(pauses);
        std::printf("A run of %d changes; medians of %d rounds (lowest-highest)\n", changes, rounds);
        std::printf("velmora-sync history --run, whole run (%lld lines): %.3f s (%.3f-%.3f)\n",
                    static_cast<long long>(printed), anchor.Median(), anchor.Least(), anchor.Most());
        // Example: an anchor median of 4.0 s and a window median of 1.8 s give 0.45, and the goal
        // is met.
        std::printf("History window, first rows shown: %.3f s (%.3f-%.3f) = %.3f of the command's time "
                    "(goal at most 0.5: %s)\n",
                    window.Median(), window.Least(), window.Most(), window.Median() / anchor.Median(),
                    window.Median() <= anchor.Median() / 2 ? "met" : "MISSED");
        std::printf("longest pause of the window's event loop while reading and scrolling %d pages (%d rows): "
                    "%.3f s (%.3f-%.3f)\n",
                    ScrolledPages, scrolled, pause.Median(), pause.Least(), pause.Most());
        // The exit status repeats the goal check, so a script can fail on it without reading the
        // output.
        return window.Median() <= anchor.Median() / 2 ? 0 : 1;
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
        return 1;
    }
}
