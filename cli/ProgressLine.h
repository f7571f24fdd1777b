#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <mutex>

// A line of progress at the bottom of a terminal ("velmora-sync: read 12000
// records"), redrawn in place at most a few times a second. Whatever else
// goes to the terminal is written above it through WriteAbove, so the
// program's own lines are never broken by it. Off (writes nothing) when the
// file descriptor is not a terminal: a timer's log or a pipe gets none.
class ProgressLine {
public:
    static constexpr std::chrono::milliseconds MinimumInterval{250};

    ProgressLine(int fd, bool wanted);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool Enabled() const { return enabled_; }
    // Shows the text, unless the last one was shown less than
    // MinimumInterval ago. The first text of a new stage (reading,
    // applying) is always shown: a short stage is still seen to begin.
    void Show(const QString& text, bool newStage = false);
    // Writes the bytes to fd (standard output or standard error) above the
    // progress line, which stays where it was.
    void WriteAbove(int fd, const QByteArray& bytes);
    // Removes the line for good: what follows is the program's own output.
    void Finish();

private:
    void EraseLocked();
    void DrawLocked();

    const int fd_;
    bool enabled_;
    std::mutex mutex_;
    QByteArray shown_;  // the text on the terminal now; empty: none
    std::chrono::steady_clock::time_point lastShown_{};
};
