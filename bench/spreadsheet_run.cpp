// The spreadsheet run end to end: a generated N-row .xlsx staff list into a
// fresh SQLite user database, twice (first run: every person new; second
// run: every person updated). Prints wall time and peak memory.
//
//   spreadsheet_run_bench [--rows N] [--workbook FILE] [--keep DIR]
//   spreadsheet_run_bench --largest [--format xlsx|ods|both] [--repeat R] [--keep DIR]
//
// --largest: the sheet at the format's row limit beside a tenth of it (see
// LargestSheetBench.h).
//
// Without --workbook the list is written by spreadsheet_run_workbook.py
// (/usr/bin/python3 with python3-xlsxwriter) into a temporary folder.

#include "BenchPanes.h"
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

#include <cstdio>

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

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rows = 100000;
    QString workbook;
    QString keep;
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--child-read"))
        return ReadSheetInChild(args[2], args[3].toInt());
    if (args.size() > 1 && args[1] == QLatin1String("--largest"))
        return RunLargestSheetBench(args.mid(2));
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows") && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == QLatin1String("--workbook") && i + 1 < args.size())
            workbook = args[++i];
        else if (args[i] == QLatin1String("--keep") && i + 1 < args.size())
            keep = args[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rows N] [--workbook FILE] [--keep DIR]\n", argv[0]);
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
        // The same two runs into a database without the journal and one
        // with it, one after the other in this process: the journal's cost.
        std::printf("baseline peak RSS: %.0f MB\n", PeakRssMegabytes());
        const char* const labels[] = {"first run (all new)", "second run (all updated)"};
        double seconds[2][2] = {};
        QString journaled;
        for (const bool withJournal : {false, true}) {
            const QString dataBase =
                dir + (withJournal ? QStringLiteral("/Journaled.sqlite") : QStringLiteral("/UsersDB.sqlite"));
            QFile::remove(dataBase);
            CreateDatabase(dataBase, withJournal);
            CountingPane memo1;
            CountingPane memo2;
            PrintedMessages messages;
            SpreadsheetImportRun run(memo1, memo2, messages);
            for (int pass = 0; pass < 2; ++pass) {
                memo1.lines = memo2.lines = 0;
                QElapsedTimer timer;
                const double cpuBefore = CpuSeconds();
                timer.start();
                run.Execute(workbook, dataBase);
                seconds[withJournal][pass] = static_cast<double>(timer.elapsed()) / 1000.0;
                std::printf(
                    "%s, %s: %.2f s wall, %.2f s CPU, peak RSS %.0f MB, Processing: %ld lines, "
                    "New: %ld lines\n",
                    withJournal ? "with the journal" : "without", labels[pass], seconds[withJournal][pass],
                    CpuSeconds() - cpuBefore, PeakRssMegabytes(), memo1.lines, memo2.lines);
            }
            std::printf("users: %lld active of %lld\n",
                        static_cast<long long>(CountRows(
                            dataBase, QStringLiteral("SELECT COUNT(*) FROM users WHERE account_state = 'ACTIVE'"))),
                        static_cast<long long>(CountRows(dataBase, QStringLiteral("SELECT COUNT(*) FROM users"))));
            if (withJournal)
                journaled = dataBase;
        }
        for (int pass = 0; pass < 2; ++pass)
            std::printf("journal cost, %s: %.2f s against %.2f s = %.2f x\n", labels[pass], seconds[1][pass],
                        seconds[0][pass], seconds[1][pass] / seconds[0][pass]);

        // The first run's changes through the command, as an administrator
        // reads them.
        QElapsedTimer history;
        history.start();
        QProcess command;
        command.setStandardOutputFile(QProcess::nullDevice());
        command.start(QStringLiteral(VELMORA_SYNC_PROGRAM), {QStringLiteral("history"), QStringLiteral("--database"),
                                                             journaled, QStringLiteral("--run"), QStringLiteral("1")});
        command.waitForFinished(-1);
        std::printf("velmora-sync history --run 1 (%lld changes): %.2f s, exit %d\n",
                    static_cast<long long>(CountRows(
                        journaled, QStringLiteral("SELECT COUNT(*) FROM velmora_run_changes WHERE run_id = 1"))),
                    static_cast<double>(history.elapsed()) / 1000.0, command.exitCode());
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
        return 1;
    }
    return 0;
}
