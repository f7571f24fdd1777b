// A 100,000-member group through the VelmoraTesselAD window (offscreen)
// against the directory run alone, each into a new SQLite file.
//
//   window_run_bench_ad [members]        (default 100000)

#include "BenchDirectory.h"
#include "DirectoryImportRun.h"
#include "SlapdTestServer.h"
#include "TForm1.h"
#include "TestSupport.h"
#include "VelmoraError.h"
#include "WindowBench.h"

#include <QTemporaryDir>

// Runs the same directory import twice against one test server: directly through
// DirectoryImportRun into alone.sqlite, then through the window into window.sqlite. Each target
// starts empty, so neither run finds the other's rows already written.
int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication app(argc, argv);
    const int members = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    QTemporaryDir dir;
    try {
        SlapdTestServer slapd;
        StartMemberDirectory(slapd, dir, members);
        const QString alone = dir.filePath(QStringLiteral("alone.sqlite"));
        const QString windowed = dir.filePath(QStringLiteral("window.sqlite"));
        CreateSqliteUserDatabase(alone);
        CreateSqliteUserDatabase(windowed);

        // Counting panes stand in for the window's two panes. memo2.lines is the count the
        // window's pane is later compared with.
        CountingPane memo1;
        CountingPane memo2;
        PrintedMessages messages;
        QElapsedTimer clock;
        clock.start();
        DirectoryImportRun(memo1, memo2, messages)
            .Execute(DirectoryRunFields{QStringLiteral("1.00.03"), slapd.HostPort(), SlapdTestServer::ReaderDn(),
                                        BenchReaderPassword, BenchBaseDn, alone});
        // This time covers only Execute; server start-up and database creation happen before the
        // clock starts.
        const double runLayer = static_cast<double>(clock.elapsed()) / 1000.0;

        NoPasswordStore passwords;
        TForm1::Setup setup;
        setup.storagePath = dir.filePath(QStringLiteral("VelmoraTesselAD.INI"));
        setup.passwordStore = &passwords;
        setup.dataBasePasswordStore = &passwords;
        TForm1 window(setup);
        window.SrvIP->setText(slapd.HostPort());
        window.Login->setText(SlapdTestServer::ReaderDn());
        window.Password->setText(BenchReaderPassword);
        window.BaseDN->setText(BenchBaseDn);
        window.FilenameEdit2->setText(windowed);
        // The window is driven through Button1 and timed by TimeWindowRun on the same server data.
        const double throughWindow = TimeWindowRun(window, window.Button1);
        const qsizetype lines = window.Memo2->Lines().size();
        std::printf("members: %d; New: %ld lines from the run layer, %lld in the window's pane\n", members, memo2.lines,
                    static_cast<long long>(lines));
        PrintComparison("directory run", runLayer, throughWindow);
        // Besides timing, the run passes only when the window's pane holds exactly as many lines
        // as the run layer produced.
        return lines == memo2.lines ? 0 : 1;
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    // Both handlers print the message and fall through to this failing status.
    return 1;
}
