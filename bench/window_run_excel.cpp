// A 100,000-row staff list through the VelmoraTesselExcel window (offscreen)
// against the spreadsheet run alone, each into a new SQLite file.
//
//   window_run_bench_excel [rows]        (default 100000)

#include "SpreadsheetImportRun.h"
#include "TForm1.h"
#include "TestSupport.h"
#include "VelmoraError.h"
#include "WindowBench.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

// Generates a workbook of the given row count, then imports it twice: once directly through
// SpreadsheetImportRun into alone.sqlite and once through the window into window.sqlite, comparing
// the two times.
int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication app(argc, argv);
    const int rows = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    QTemporaryDir dir;
    const QString workbook = dir.filePath(QStringLiteral("staff.xlsx"));
    // The workbook generation and the creation of the two databases come before the try block, so
    // their errors are not caught by its handler.
    RunToEnd(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral(VELMORA_SOURCE_DIR "/bench/spreadsheet_run_workbook.py"), workbook, QString::number(rows)},
             {}, 600000);
    const QString alone = dir.filePath(QStringLiteral("alone.sqlite"));
    const QString windowed = dir.filePath(QStringLiteral("window.sqlite"));
    CreateSqliteUserDatabase(alone);
    CreateSqliteUserDatabase(windowed);
    try {
        CountingPane memo1;
        CountingPane memo2;
        PrintedMessages messages;
        QElapsedTimer clock;
        clock.start();
        SpreadsheetImportRun(memo1, memo2, messages).Execute(workbook, alone);
        // The clock covers only Execute, not the workbook generation.
        const double runLayer = static_cast<double>(clock.elapsed()) / 1000.0;

        NoPasswordStore passwords;
        TForm1::Setup setup;
        setup.storagePath = dir.filePath(QStringLiteral("VelmoraTesselExcel.INI"));
        setup.dataBasePasswordStore = &passwords;
        TForm1 window(setup);
        window.FilenameEdit1->setText(workbook);
        window.FilenameEdit2->setText(windowed);
        // The window run reads the same workbook into its own empty database.
        const double throughWindow = TimeWindowRun(window, window.Button1);
        const qsizetype lines = window.Memo2->Lines().size();
        std::printf("rows: %d; New: %ld lines from the run layer, %lld in the window's pane\n", rows, memo2.lines,
                    static_cast<long long>(lines));
        PrintComparison("spreadsheet run", runLayer, throughWindow);
        // The exit status requires the window's second pane to hold as many lines as the run
        // layer's counting pane.
        return lines == memo2.lines ? 0 : 1;
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
        return 1;
    }
}
