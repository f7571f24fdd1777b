#pragma once

// Timing a run through a window (offscreen) against the same run through the
// run layer alone: the window must not be the bottleneck.

#include "BenchPanes.h"
#include "BenchStats.h"
#include "MainForm.h"
#include "PasswordStore.h"
#include "TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

// Remembers nothing: the bench has no keyring.
class NoPasswordStore : public PasswordStore {
public:
    void Read(Callback done) override { Answer(std::move(done)); }
    void Write(const QString&, Callback done) override { Answer(std::move(done)); }
    void Remove(Callback done) override { Answer(std::move(done)); }

private:
    void Answer(Callback done)
    {
        QTimer::singleShot(0, this, [done = std::move(done)] {
            done({PasswordStoreResult::Status::NotFound, {}, {}});
        });
    }
};

// Seconds from the click on Run to the end of the run, every line in the
// panes.
inline double TimeWindowRun(MainForm& window, QPushButton* run)
{
    window.show();
    QElapsedTimer clock;
    clock.start();
    run->click();
    while (window.IsRunInProgress())
        QTest::qWait(5);
    return static_cast<double>(clock.elapsed()) / 1000.0;
}

// Rounds of the same run through the run layer alone and through the window,
// each into a new SQLite file in dir, the order alternating from round to
// round; prints both sides and judges the medians (goal: at most 1.5 x).
inline bool CompareInRounds(const char* what, int rounds, const QTemporaryDir& dir,
                            const std::function<double(const QString& database)>& runLayer,
                            const std::function<double(const QString& database)>& throughWindow)
{
    Samples alone;
    Samples windowed;
    for (int round = 0; round < rounds; ++round) {
        for (const bool window : {round % 2 == 1, round % 2 == 0}) {
            const QString database = dir.filePath(QStringLiteral("%1-%2.sqlite")
                                                      .arg(window ? QStringLiteral("window") : QStringLiteral("alone"))
                                                      .arg(round));
            CreateSqliteUserDatabase(database);
            (window ? windowed : alone).Add((window ? throughWindow : runLayer)(database));
        }
    }
    std::printf("%s: run layer %s s, through the window %s s; host load %s\n", what, alone.Text().c_str(),
                windowed.Text().c_str(), HostLoad().c_str());
    return PrintRatioVerdict("through the window against the run layer", windowed, alone, 1.5);
}

// Offscreen unless the caller chose a platform.
inline void UseOffscreenPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}
