// Reading a staff-list .xlsx of N rows x 10 columns (default 100,000) with
// WorkbookReader, beside python3-openpyxl in read-only mode reading the same
// file in the same run. Each reader runs in its own process, so its peak
// memory is its own.
//
//   workbook_read_bench [rows]
#include "CellText.h"
#include "VelmoraError.h"
#include "WorkbookReader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kHelper = QStringLiteral(VELMORA_SOURCE_DIR "/bench/workbook_read_bench.py");

// VmRSS or VmHWM of this process, in KiB.
qint64 ProcStatusKib(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(static_cast<qsizetype>(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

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
    const qint64 baseline = ProcStatusKib("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    WorkbookReader reader;
    reader.OpenWorkbook(path);
    const double openSeconds = timer.nsecsElapsed() / 1e9;
    qint64 cells = 0;
    qint64 textBytes = 0;
    for (int row = 1; row <= rows + 1; ++row) {
        for (int column = 1; column <= 10; ++column) {
            const QString text = reader.CellText(row, column);
            if (!text.isEmpty()) {
                ++cells;
                textBytes += text.size() * 2;
            }
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const qint64 peak = ProcStatusKib("VmHWM:");
    std::printf("%.3f %.3f %lld %lld %lld\n", seconds, openSeconds, static_cast<long long>(peak - baseline),
                static_cast<long long>(cells), static_cast<long long>(textBytes));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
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

    const QList<QByteArray> ours =
        RunChecked(app.applicationFilePath(), {QStringLiteral("--child"), path, QString::number(rows)}).trimmed().split(' ');
    const QList<QByteArray> theirs = RunChecked(kPython, {kHelper, QStringLiteral("openpyxl"), path}).trimmed().split(' ');
    if (ours.size() != 5 || theirs.size() != 3) {
        std::fprintf(stderr, "unexpected helper output\n");
        return 1;
    }
    const double ourSeconds = ours[0].toDouble();
    const double theirSeconds = theirs[0].toDouble();
    const double textMb = ours[4].toDouble() / 1e6;
    std::printf("Sheet text (UTF-16): %.1f MB in %lld cells\n", textMb, ours[3].toLongLong());
    std::printf("%-36s %9s %14s\n", "reader", "seconds", "peak memory");
    std::printf("%-36s %9.2f %11.1f MB  (open %.2f s; %.1fx the sheet's text)\n", "WorkbookReader (open + CellText all)",
                ourSeconds, ours[2].toDouble() / 1024.0, ours[1].toDouble(), ours[2].toDouble() * 1024.0 / ours[4].toDouble());
    std::printf("%-36s %9.2f %11.1f MB  (%lld cells; whole process)\n", "openpyxl read-only (iter_rows)", theirSeconds,
                theirs[1].toDouble() / 1024.0, theirs[2].toLongLong());
    std::printf("WorkbookReader is %.1fx faster\n", theirSeconds / ourSeconds);
    return 0;
}
