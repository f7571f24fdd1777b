// Reading a staff-list .xlsx of N rows x 10 columns (default 100,000) with
// WorkbookReader, beside python3-openpyxl in read-only mode reading the same
// file in the same run. Each reader runs in its own process, so its peak
// memory is its own.
//
//   workbook_read_bench [rows]
#include "BenchStats.h"
#include "CellText.h"
#include "TestSupport.h"
#include "VelmoraError.h"
#include "WorkbookReader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>

namespace {

// CLOCK_PROCESS_CPUTIME_ID adds up the CPU time of every thread of the process, so this can exceed
// wall time when the reader works on several threads.
double CpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kHelper = QStringLiteral(VELMORA_SOURCE_DIR "/bench/workbook_read_bench.py");

// Waits with no time limit. A process that fails to start, crashes or exits non-zero prints its
// standard error and ends the whole benchmark with status 1, so callers only ever see the output
// of a successful run.
QByteArray RunChecked(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        std::exit(1);
    }
    return process.readAllStandardOutput();
}

// The child: open the workbook, read every cell of the used block as text,
// print seconds, peak KiB above the start, cells and the text's UTF-16 bytes.
int ReadInChild(const QString& path, int rows)
{
    // VmHWM is the peak since the process started. Subtracting the resident size taken before
    // opening leaves the reader's own growth, without the start-up of Qt and the program.
    const qint64 baseline = ProcessStatusKib("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const double cpuStart = CpuSeconds();
    WorkbookReader reader;
    reader.OpenWorkbook(path);
    // The open time is taken apart from the full time, which also includes reading every cell.
    const double openSeconds = timer.nsecsElapsed() / 1e9;
    qint64 cells = 0;
    qint64 textBytes = 0;
    // The loop covers rows + 1 rows of 10 columns, so 100,000 reads rows 1 to 100,001. Empty texts
    // are not counted, so a row past the data adds nothing.
    for (int row = 1; row <= rows + 1; ++row) {
        for (int column = 1; column <= 10; ++column) {
            const QString text = reader.CellText(row, column);
            if (!text.isEmpty()) {
                ++cells;
                // QString::size counts UTF-16 code units, so two bytes each.
                textBytes += text.size() * 2;
            }
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double cpuSeconds = CpuSeconds() - cpuStart;
    const qint64 peak = ProcessStatusKib("VmHWM:");
    // Six fields in a fixed order: wall, CPU, open time, peak KiB, cells and text bytes. main
    // checks for exactly six and reads them by position.
    std::printf("%.3f %.3f %.3f %lld %lld %lld\n", seconds, cpuSeconds, openSeconds,
                static_cast<long long>(peak - baseline), static_cast<long long>(cells),
                static_cast<long long>(textBytes));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        // The benchmark calls itself with --child for each of its own readings. Only errors in
        // that child path are caught here.
        if (args.size() == 4 && args[1] == QLatin1String("--child"))
            return ReadInChild(args[2], args[3].toInt());
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
        return 1;
    }
    const int rows = args.size() > 1 ? args[1].toInt() : 100000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("staff.xlsx"));
    std::printf("Generating %d rows x 10 columns with xlsxwriter...\n", rows);
    std::fflush(stdout);
    RunChecked(kPython, {kHelper, QStringLiteral("generate"), path, QString::number(rows)});
    std::printf("File: %.1f MB\n", QFileInfo(path).size() / 1e6);

    // Each reader runs three times, each time in a fresh process, the two in
    // turns; medians count, with their range (the machine may be shared).
    constexpr int kRuns = 3;
    QList<QByteArray> ours;
    QList<QByteArray> theirs;
    Samples ourWall, ourCpu, theirWall, theirCpu;
    for (int run = 0; run < kRuns; ++run) {
        // Each run starts a fresh child of this program, then the Python helper, so the two
        // alternate.
        ours = RunChecked(app.applicationFilePath(), {QStringLiteral("--child"), path, QString::number(rows)})
                   .trimmed()
                   .split(' ');
        theirs = RunChecked(kPython, {kHelper, QStringLiteral("openpyxl"), path}).trimmed().split(' ');
        // The helper's four fields are read as wall, CPU, peak KiB and cells.
        if (ours.size() != 6 || theirs.size() != 4) {
            std::fprintf(stderr, "unexpected helper output\n");
            return 1;
        }
        ourWall.Add(ours[0].toDouble());
        ourCpu.Add(ours[1].toDouble());
        theirWall.Add(theirs[0].toDouble());
        theirCpu.Add(theirs[1].toDouble());
    }
    // Peak memory, text size and cell count come from the last run only, while wall and CPU time
    // use all three runs.
    const double ourPeakMb = ours[3].toDouble() / 1024.0;
    const double textMb = ours[5].toDouble() / (1024.0 * 1024.0);
    std::printf("Sheet text (UTF-16): %.1f MiB in %lld cells; host load %s\n", textMb, ours[4].toLongLong(),
                HostLoad().c_str());
    std::printf(
        "WorkbookReader (open + CellText all): wall %s s, CPU %s s, peak %.1f MiB (%.1fx the sheet's text; "
        "the last run's open %.2f s wall)\n",
        ourWall.Text().c_str(), ourCpu.Text().c_str(), ourPeakMb, ourPeakMb / textMb, ours[2].toDouble());
    std::printf("openpyxl read-only (iter_rows): wall %s s, CPU %s s, peak %.1f MiB (%lld cells; whole interpreter)\n",
                theirWall.Text().c_str(), theirCpu.Text().c_str(), theirs[2].toDouble() / 1024.0,
                theirs[3].toLongLong());
    PrintRatio("openpyxl against WorkbookReader, wall", theirWall, ourWall);
    std::printf("\n");
    PrintRatio("openpyxl against WorkbookReader, CPU", theirCpu, ourCpu);
    std::printf("\n");
    return 0;
}
