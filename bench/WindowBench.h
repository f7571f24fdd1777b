#pragma once

// Timing a run through a window (offscreen) against the same run through the
// run layer alone: the window must not be the bottleneck.

#include "BenchPanes.h"
#include "MainForm.h"
#include "PasswordStore.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>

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

inline void PrintComparison(const char* what, double runLayer, double window)
{
    const double ratio = window / runLayer;
    std::printf("%s: run layer %.2f s, through the window %.2f s = %.2f x (goal at most 1.5 x: %s)\n", what, runLayer,
                window, ratio, ratio <= 1.5 ? "met" : "MISSED");
}

// Offscreen unless the caller chose a platform.
inline void UseOffscreenPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}
