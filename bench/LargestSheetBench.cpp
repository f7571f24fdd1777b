/*
 * Benchmarks the largest allowed sheet beside one a tenth its size, for xlsx and ods.
 * MeasureFormat writes both files, then in each round measures three children: a child of this
 * program that only loads the sheet and formats every cell, and the sync program run twice on a
 * fresh SQLite database, the second time with the service unit's glibc tunables. Children are
 * started with posix_spawn and reaped with wait4, so each child's CPU time and peak RSS are its
 * own. The reading child writes its figures as one line into a scratch file. Medians are printed
 * with ratios, a memory bound and met/not-met goals.
 */
#include "LargestSheetBench.h"

#include "BenchStaffList.h"
#include "BenchStats.h"
#include "CellText.h"
#include "SheetLoaders.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace {

constexpr int kFullRows = kMaxSheetRows;
// Rounds to the nearest row count, halves up: 15 gives 2, 14 gives 1.
constexpr int kTenthRows = (kFullRows + 5) / 10;
constexpr double kMib = 1024.0 * 1024.0;

double ProcessCpuSeconds()
{
    timespec now{};
    // CPU time of the whole process across all threads, not wall time.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double Seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

struct Figures {
    double wall = 0;
    double cpu = 0;
    double peakMib = 0;  // reading: above the process's start; run: the process's peak RSS
    double textMib = 0;  // reading only: decoded text (UTF-16)
    double cells = 0;    // reading only
    double loadCpu = 0;  // reading only: CPU seconds of loading the sheet, before any cell's text
};

// This process's environment with `extra` ("NAME=value") set.
std::vector<QByteArray> EnvironmentWith(const QByteArray& extra)
{
    std::vector<QByteArray> all;
    // name keeps the '=', so for NAME=value it is NAME= and an entry such as NAMEX=... is kept.
    // With an empty extra, indexOf gives -1, left(0) is empty, and the environment is copied
    // unchanged.
    const QByteArray name = extra.left(extra.indexOf('=') + 1);
    for (char** entry = environ; *entry; ++entry) {
        if (name.isEmpty() || !QByteArray(*entry).startsWith(name))
            all.emplace_back(*entry);
    }
    if (!name.isEmpty())
        all.push_back(extra);
    return all;
}

// The glibc setting the timer units start velmora-sync with (their
// Environment=GLIBC_TUNABLES line), to measure a run as they start it.
QByteArray UnitTunables()
{
    QFile unit(QStringLiteral(VELMORA_SOURCE_DIR "/cli/systemd/velmora-sync-workbook.service"));
    if (!unit.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the workbook timer's service unit");
    for (const QByteArray& line : unit.readAll().split('\n')) {
        if (line.startsWith("Environment=GLIBC_TUNABLES="))
            return line.mid(int(qstrlen("Environment=")));
    }
    throw std::runtime_error("the workbook timer's service unit sets no GLIBC_TUNABLES");
}

// A child to its end, with its own CPU time and peak RSS (wait4 gives them
// for that child alone); its output goes to /dev/null unless captured.
Figures RunMeasured(const QStringList& command, const QString& output = QString(),
                    const QByteArray& extraEnvironment = QByteArray())
{
    std::vector<QByteArray> bytes;
    for (const QString& part : command)
        bytes.push_back(QFile::encodeName(part));
    // argv points into the QByteArrays in bytes, so bytes must stay alive until the spawn; the
    // same holds for envp and environment.
    std::vector<char*> argv;
    for (QByteArray& part : bytes)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out = QFile::encodeName(output.isEmpty() ? QStringLiteral("/dev/null") : output);
    // The child's stdout is opened onto the file, or onto /dev/null, in the child only; its stderr
    // stays shared with this process.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    std::vector<QByteArray> environment = EnvironmentWith(extraEnvironment);
    std::vector<char*> envp;
    for (QByteArray& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // argv[0] is taken as a path and not searched for on PATH, so the command must name the
    // program fully.
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + command.first().toStdString());
    int status = 0;
    rusage usage{};
    // wait4 gives the rusage of this child alone. Death by a signal or a nonzero status throws.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command.join(u' ').toStdString());
    Figures figures;
    figures.wall = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    figures.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
    figures.peakMib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return figures;
}

Figures ReadAlone(const QString& path, int rows, const QString& scratch)
{
    // The reading child's stdout goes to scratch, which each spawn truncates.
    RunMeasured({QCoreApplication::applicationFilePath(), QStringLiteral("--child-read"), path, QString::number(rows)},
                scratch);
    QFile file(scratch);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the reading child left no figures");
    const QList<QByteArray> values = file.readAll().trimmed().split(' ');
    if (values.size() != 6)
        throw std::runtime_error("unexpected figures from the reading child");
    // Fields come in ReadSheet's printf order: wall, CPU, peak KiB above start, text bytes, cells
    // and load CPU. The peak and the text are turned into MiB.
    return Figures{values[0].toDouble(),        values[1].toDouble(), values[2].toDouble() / 1024.0,
                   values[3].toDouble() / kMib, values[4].toDouble(), values[5].toDouble()};
}

Figures WholeRun(const QString& path, const QString& database, const QByteArray& extraEnvironment = QByteArray())
{
    // Every run starts on a newly created database, so no run finds rows left by the one before.
    QFile::remove(database);
    CreateSqliteUserDatabase(database);
    return RunMeasured({QStringLiteral(VELMORA_SYNC_PROGRAM), QStringLiteral("workbook"), QStringLiteral("--input"),
                        path, QStringLiteral("--database"), database},
                       QString(), extraEnvironment);
}

Figures Median(std::vector<Figures> all)
{
    auto middle = [&all](double Figures::*part) {
        std::vector<double> values;
        for (const Figures& figures : all)
            values.push_back(figures.*part);
        std::sort(values.begin(), values.end());
        // Each figure is sorted on its own, so the result can mix rounds. For an even count this
        // is the upper middle: of 4 values, the one at index 2.
        return values[values.size() / 2];
    };
    return Figures{middle(&Figures::wall),    middle(&Figures::cpu),   middle(&Figures::peakMib),
                   middle(&Figures::textMib), middle(&Figures::cells), middle(&Figures::loadCpu)};
}

Samples WallSamples(const std::vector<Figures>& all)
{
    Samples walls;
    for (const Figures& figures : all)
        walls.Add(figures.wall);
    return walls;
}

void PrintPair(const char* what, const Figures& full, const Figures& tenth)
{
    std::printf(
        "  %-34s %7.2f s wall %7.2f s CPU %7.1f MiB peak | tenth: %6.2f s wall %6.2f s CPU %6.1f MiB "
        "| %.1f x wall, %.1f x CPU\n",
        what, full.wall, full.cpu, full.peakMib, tenth.wall, tenth.cpu, tenth.peakMib, full.wall / tenth.wall,
        full.cpu / tenth.cpu);
}

void PrintMemoryCheck(const char* which, const Figures& read)
{
    // E.g. 100 MiB of text in 2,097,152 cells gives 300 + 32 = 332 MiB.
    const double bound = 3 * read.textMib + 16 * read.cells / kMib;
    std::printf(
        "  reader memory, %s: %.1f MiB above start for %.1f MiB of text in %.0f cells; bound 3 x text + "
        "16 B a cell = %.1f MiB (%.2f of it)\n",
        which, read.peakMib, read.textMib, read.cells, bound, read.peakMib / bound);
}

void MeasureFormat(const QString& format, int repeat, const QDir& dir)
{
    const QString full = dir.filePath(QStringLiteral("staff-full.") + format);
    const QString tenth = dir.filePath(QStringLiteral("staff-tenth.") + format);
    QElapsedTimer writing;
    writing.start();
    // Both files are written again on every call, also into a --keep directory.
    for (const auto& [path, rows] : {std::pair{full, kFullRows}, std::pair{tenth, kTenthRows}}) {
        if (format == QLatin1String("xlsx"))
            WriteStaffListXlsx(path, rows);
        else
            WriteStaffListOds(path, rows);
    }
    std::printf(".%s: %d rows (%.1f MB) and %d rows (%.1f MB), 10 columns, written in %.1f s\n", qPrintable(format),
                kFullRows, QFileInfo(full).size() / 1e6, kTenthRows, QFileInfo(tenth).size() / 1e6,
                writing.elapsed() / 1000.0);
    std::fflush(stdout);
    // A repeat of 0 only writes and reports the files.
    if (repeat == 0)
        return;
    std::vector<Figures> reads[2];
    std::vector<Figures> runs[2];
    std::vector<Figures> unitRuns[2];
    // Read before any round, so a unit without the setting stops the bench before anything is
    // measured.
    const QByteArray tunables = UnitTunables();
    const QString scratch = dir.filePath(QStringLiteral("figures.txt"));
    const QString database = dir.filePath(QStringLiteral("UsersDB.sqlite"));
    for (int round = 0; round < repeat; ++round) {
        // The order alternates from round to round: neither meets the host's
        // caches always as the other left them.
        for (const int which : {round % 2, 1 - round % 2}) {
            const QString& path = which == 0 ? full : tenth;
            reads[which].push_back(ReadAlone(path, which == 0 ? kFullRows : kTenthRows, scratch));
            runs[which].push_back(WholeRun(path, database));
            unitRuns[which].push_back(WholeRun(path, database, tunables));
        }
    }
    const Figures readFull = Median(reads[0]);
    const Figures readTenth = Median(reads[1]);
    const Figures runFull = Median(runs[0]);
    const Figures runTenth = Median(runs[1]);
    PrintPair("read alone (load + every cell):", readFull, readTenth);
    std::printf("  %-34s %7.2f s CPU loading the sheet | tenth: %6.2f s CPU\n", "", readFull.loadCpu,
                readTenth.loadCpu);
    PrintPair("run (velmora-sync, new SQLite):", runFull, runTenth);
    std::printf("  %-34s %s s | tenth: %s s\n", "run's wall, every round:", WallSamples(runs[0]).Text().c_str(),
                WallSamples(runs[1]).Text().c_str());
    PrintPair("run as the timer units start it:", Median(unitRuns[0]), Median(unitRuns[1]));
    std::printf("  %-34s (%s)\n", "", tunables.constData());
    PrintMemoryCheck("full", readFull);
    PrintMemoryCheck("tenth", readTenth);
    // The last goal allows 12 times the tenth's wall time for ten times the rows.
    std::printf("  goals: run <= 20 s (%s), peak <= 1024 MiB (%s), <= 12 x the tenth's run (%s)\n",
                runFull.wall <= 20 ? "met" : "NOT met", runFull.peakMib <= 1024 ? "met" : "NOT met",
                runFull.wall <= 12 * runTenth.wall ? "met" : "NOT met");
    std::fflush(stdout);
}

int ReadSheet(const QString& path, int rows)
{
    // Both status fields are in KiB; the reported peak is the high-water mark minus the resident
    // size before loading.
    const qint64 baseline = ProcessStatusKib("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const double cpuStart = ProcessCpuSeconds();
    const SheetCells cells = LoadFirstSheet(path);
    // loadCpu covers loading alone; cpu below covers loading plus formatting every cell.
    const double loadCpu = ProcessCpuSeconds() - cpuStart;
    // Every cell as WorkbookReader::CellText gives it to the run.
    const QLocale locale;
    qint64 shown = 0;
    for (int row = 1; row <= rows; ++row) {
        // Ten columns a row; cells missing from the sheet are skipped.
        for (int column = 1; column <= 10; ++column) {
            if (const CellValue* value = cells.Find(row, column))
                shown += FormatCellValue(*value, locale).value_or(QString()).size();
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double cpu = ProcessCpuSeconds() - cpuStart;
    const qint64 peak = ProcessStatusKib("VmHWM:") - baseline;
    std::printf("%.3f %.3f %lld %lld %lld %.3f\n", seconds, cpu, static_cast<long long>(peak),
                static_cast<long long>(cells.TextBytes()), static_cast<long long>(cells.CellCount()), loadCpu);
    return shown >= 0 ? 0 : 1;
}

}  // namespace

int ReadSheetInChild(const QString& path, int rows)
{
    try {
        return ReadSheet(path, rows);
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
        return 1;
    }
}

int RunLargestSheetBench(const QStringList& arguments)
{
    QStringList formats{QStringLiteral("xlsx"), QStringLiteral("ods")};
    int repeat = 3;
    QString keep;
    for (int i = 0; i < arguments.size(); ++i) {
        // An option given without its value falls through to the usage message.
        if (arguments[i] == QLatin1String("--format") && i + 1 < arguments.size()) {
            const QString format = arguments[++i];
            // both keeps the default pair; any other value replaces it with that single format.
            if (format != QLatin1String("both"))
                formats = {format};
        } else if (arguments[i] == QLatin1String("--repeat") && i + 1 < arguments.size()) {
            // Negative counts become 0, which writes the files without measuring them.
            repeat = std::max(0, arguments[++i].toInt());
        } else if (arguments[i] == QLatin1String("--keep") && i + 1 < arguments.size()) {
            keep = arguments[++i];
        } else {
            std::fprintf(stderr,
                         "usage: spreadsheet_run_bench --largest [--format xlsx|ods|both] [--repeat R] "
                         "[--keep DIR]\n");
            return 2;
        }
    }
    // The temporary directory is created even with --keep and is removed on return; with --keep
    // the files stay in DIR.
    QTemporaryDir temporary;
    const QDir dir(keep.isEmpty() ? temporary.path() : keep);
    // Failures from children and helpers arrive as exceptions and end the bench with exit code 1.
    try {
        std::printf("The largest sheet beside a tenth of it; medians of %d round(s); peaks per process\n", repeat);
        for (const QString& format : formats)
            MeasureFormat(format, repeat, dir);
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
