// The spreadsheet run end to end: a generated N-row .xlsx staff list into a
// fresh SQLite user database, twice (first run: every person new; second
// run: every person updated), into a database with the run journal and one
// without it, in rounds (the order alternating), beside SQLite alone writing
// the same rows. Prints each side's median and range, and the journal's cost
// judged on the medians.
//
//   spreadsheet_run_bench [--rows N] [--rounds R] [--workbook FILE] [--keep DIR]
//   spreadsheet_run_bench --largest [--format xlsx|ods|both] [--repeat R] [--keep DIR]
//
// --largest: the sheet at the format's row limit beside a tenth of it (see
// LargestSheetBench.h).
//
// Without --workbook the list is written by spreadsheet_run_workbook.py
// (/usr/bin/python3 with python3-xlsxwriter) into a temporary folder.

#include "BenchPanes.h"
#include "BenchStats.h"
#include "EngineRows.h"
#include "LargestSheetBench.h"
#include "SpreadsheetImportRun.h"
#include "VelmoraError.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// User plus system CPU time of the process so far: on a shared machine a
// steadier figure than the wall clock.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double PeakRssMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void CreateDatabase(const QString& path, bool withJournal)
{
    QFile schema(QStringLiteral(VELMORA_SOURCE_DIR "/userdb/schema/sqlite.sql"));
    if (!schema.open(QIODevice::ReadOnly))
        throw VelmoraError(QStringLiteral("cannot read ") + schema.fileName());
    QString text;
    for (const QString& line : QString::fromUtf8(schema.readAll()).split(u'\n')) {
        if (!line.trimmed().startsWith(QStringLiteral("--")))
            text += line + u'\n';
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("schema"));
        db.setDatabaseName(path);
        if (!db.open())
            throw VelmoraError(db.lastError().text());
        QStringList statements = text.split(u';');
        if (!withJournal)
            statements << QStringLiteral("DROP TABLE velmora_run_changes") << QStringLiteral("DROP TABLE velmora_runs")
                       << QStringLiteral("DROP TABLE velmora_journal_layout");
        for (const QString& statement : statements) {
            if (statement.trimmed().isEmpty())
                continue;
            QSqlQuery query(db);
            if (!query.exec(statement.trimmed()))
                throw VelmoraError(statement + QStringLiteral(": ") + query.lastError().text());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("schema"));
}

qint64 CountRows(const QString& path, const QString& sql)
{
    qint64 count = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql) && query.next())
                count = query.value(0).toLongLong();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return count;
}

// The first and the second run of the workbook into a new database; the
// first run's result copied to `afterFirst` when one is named. Each run's
// figures are printed as it ends.
struct TwoRuns {
    double wall[2] = {};
    double cpu[2] = {};
};

TwoRuns RunTwice(const QString& workbook, const QString& dataBase, bool withJournal, const QString& afterFirst)
{
    QFile::remove(dataBase);
    CreateDatabase(dataBase, withJournal);
    CountingPane memo1;
    CountingPane memo2;
    PrintedMessages messages;
    SpreadsheetImportRun run(memo1, memo2, messages);
    TwoRuns seconds;
    for (int pass = 0; pass < 2; ++pass) {
        memo1.lines = memo2.lines = 0;
        QElapsedTimer timer;
        const double cpuBefore = CpuSeconds();
        timer.start();
        run.Execute(workbook, dataBase);
        seconds.wall[pass] = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        seconds.cpu[pass] = CpuSeconds() - cpuBefore;
        std::printf("%s, %s run: %.2f s wall, %.2f s CPU, peak RSS %.0f MB, Processing: %ld lines, New: %ld lines\n",
                    withJournal ? "with the journal" : "without", pass == 0 ? "first" : "second", seconds.wall[pass],
                    seconds.cpu[pass], PeakRssMegabytes(), memo1.lines, memo2.lines);
        if (pass == 0 && !afterFirst.isEmpty()) {
            QFile::remove(afterFirst);
            QFile::copy(dataBase, afterFirst);
        }
    }
    return seconds;
}

double TimeHistory(const QString& journaled)
{
    QElapsedTimer history;
    history.start();
    QProcess command;
    command.setStandardOutputFile(QProcess::nullDevice());
    command.start(QStringLiteral(VELMORA_SYNC_PROGRAM), {QStringLiteral("history"), QStringLiteral("--database"),
                                                         journaled, QStringLiteral("--run"), QStringLiteral("1")});
    if (!command.waitForFinished(-1) || command.exitCode() != 0)
        throw VelmoraError(QStringLiteral("velmora-sync history failed"));
    return static_cast<double>(history.nsecsElapsed()) / 1e9;
}

struct PassSamples {
    Samples run;     // into a database with the journal
    Samples bare;    // into one without it
    Samples runCpu;  // their CPU times
    Samples bareCpu;
    Samples engine;  // SQLite alone writing the journaled run's rows
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rows = 100000;
    int rounds = 3;
    QString workbook;
    QString keep;
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--child-read"))
        return ReadSheetInChild(args[2], args[3].toInt());
    if (args.size() > 1 && args[1] == QLatin1String(EngineChildFlag))
        return RunEngineChild(args.mid(2));
    if (args.size() > 1 && args[1] == QLatin1String("--largest"))
        return RunLargestSheetBench(args.mid(2));
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows") && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == QLatin1String("--workbook") && i + 1 < args.size())
            workbook = args[++i];
        else if (args[i] == QLatin1String("--keep") && i + 1 < args.size())
            keep = args[++i];
        else if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = std::max(1, args[++i].toInt());
        else {
            std::fprintf(stderr, "usage: %s [--rows N] [--rounds R] [--workbook FILE] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }

    QTemporaryDir temp;
    const QString dir = keep.isEmpty() ? temp.path() : keep;
    try {
        if (workbook.isEmpty()) {
            workbook = dir + QStringLiteral("/staff.xlsx");
            QElapsedTimer writing;
            writing.start();
            const int status =
                QProcess::execute(QStringLiteral("/usr/bin/python3"),
                                  {QStringLiteral(VELMORA_SOURCE_DIR "/bench/spreadsheet_run_workbook.py"), workbook,
                                   QString::number(rows)});
            if (status != 0)
                throw VelmoraError(QStringLiteral("writing the workbook failed"));
            std::printf("workbook: %d rows, %.1f MB, written in %.2f s\n", rows,
                        static_cast<double>(QFile(workbook).size()) / 1e6,
                        static_cast<double>(writing.elapsed()) / 1000.0);
        }
        std::printf("baseline peak RSS: %.0f MB; host load at the start: %s\n", PeakRssMegabytes(), HostLoad().c_str());
        // A reference pair of runs, not timed: the rows SQLite alone writes again.
        const QString reference = dir + QStringLiteral("/Reference.sqlite");
        const QString referenceCreated = dir + QStringLiteral("/ReferenceCreated.sqlite");
        RunTwice(workbook, reference, true, referenceCreated);

        // Rounds of the same two runs into a database without the journal and
        // one with it, the order alternating from round to round, each pass
        // beside SQLite alone writing the journaled run's rows.
        PassSamples passes[2];
        Samples history;
        const QString journaled = dir + QStringLiteral("/Journaled.sqlite");
        for (int round = 0; round < rounds; ++round) {
            const bool withFirst = round % 2 == 0;
            const QString engine = dir + QStringLiteral("/Engine.sqlite");
            QFile::remove(engine);
            CreateDatabase(engine, true);
            for (const bool withJournal : {withFirst, !withFirst}) {
                const QString dataBase = withJournal ? journaled : dir + QStringLiteral("/UsersDB.sqlite");
                const TwoRuns runs = RunTwice(workbook, dataBase, withJournal, QString());
                for (int pass = 0; pass < 2; ++pass) {
                    (withJournal ? passes[pass].run : passes[pass].bare).Add(runs.wall[pass]);
                    (withJournal ? passes[pass].runCpu : passes[pass].bareCpu).Add(runs.cpu[pass]);
                }
            }
            for (int pass = 0; pass < 2; ++pass)
                passes[pass].engine.Add(WriteRunRowsInChild(referenceCreated, reference, pass, engine));
            history.Add(TimeHistory(journaled));
        }
        const char* const labels[] = {"first run (all new)", "second run (all updated)"};
        for (int pass = 0; pass < 2; ++pass) {
            std::printf(
                "\n%s\n  with the journal: %s s\n  without: %s s\n"
                "  SQLite alone writing the journaled run's rows: %s s\n",
                labels[pass], passes[pass].run.Text().c_str(), passes[pass].bare.Text().c_str(),
                passes[pass].engine.Text().c_str());
            PrintRatio("  run with the journal against SQLite alone", passes[pass].run, passes[pass].engine);
            std::printf("\n");
        }
        std::printf("\n");
        PrintRatioVerdict("journal cost, first run (all new)", passes[0].run, passes[0].bare, 1.25);
        PrintRatio("journal cost, second run (all updated)", passes[1].run, passes[1].bare);
        std::printf("\n");
        PrintRatio("journal cost in CPU time, first run", passes[0].runCpu, passes[0].bareCpu);
        std::printf("\n");
        PrintRatio("journal cost in CPU time, second run", passes[1].runCpu, passes[1].bareCpu);
        std::printf("\n");
        // The first run's changes through the command, as an administrator
        // reads them.
        const std::string what =
            "velmora-sync history --run 1 ("
            + std::to_string(CountRows(journaled, QStringLiteral("SELECT COUNT(*) FROM "
                                                                 "velmora_run_changes WHERE run_id = 1")))
            + " changes)";
        PrintLimitVerdict(what.c_str(), history, 2.0);
        std::printf("host load at the end: %s\n", HostLoad().c_str());
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
        return 1;
    }
    return 0;
}
