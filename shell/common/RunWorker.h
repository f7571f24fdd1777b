#pragma once

#include "ApplyRun.h"
#include "RunOutputs.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class LogPaneWidget;
class QThread;

// What a run started from a window writes to and asks of it, as seen from
// the run's own thread.
struct RunContext {
    LogPane& Memo1;
    LogPane& Memo2;
    MessageNotifier& Messages;
    OperatorQuestion& Question;
    RunProgress& Progress;
};

// Runs one import run at a time on a thread of its own, so that the window
// goes on repainting and taking input. Pane lines come back in batches
// (every 50 ms, in the order written, none lost); message boxes and the
// block guard's question are shown by the window's thread while the run
// waits for the answer; an error the run raises is reported there as well,
// exactly as if the window had raised it.
class RunWorker : public QObject {
    Q_OBJECT
public:
    using Body = std::function<void(RunContext& context)>;
    enum class Phase { Idle, Reading, Applying };

    // The boxes are shown over `window`; `messages` and `question` are the
    // window's own, called on its thread.
    RunWorker(QWidget* window, LogPaneWidget* memo1, LogPaneWidget* memo2, MessageNotifier& messages,
              OperatorQuestion& question);
    ~RunWorker() override;

    // False (and nothing started) while a run goes on.
    bool Start(Body body);
    Phase CurrentPhase() const { return phase_.load(); }
    bool IsRunning() const { return CurrentPhase() != Phase::Idle; }
    // While reading: the run stops at its next check with nothing changed.
    // False once it applies (it can no longer be stopped).
    bool RequestCancel();
    // "reading: 1,200" or "applying 50 of 1,000"; empty when idle.
    QString ProgressText() const;

signals:
    // On the window's thread, after the last line and any error were shown.
    void Finished();
    void PhaseChanged(RunWorker::Phase phase);

private:
    class ThreadSide;
    void Flush();
    void OnThreadFinished();

    LogPaneWidget* memo1_;
    LogPaneWidget* memo2_;
    MessageNotifier& messages_;
    OperatorQuestion& question_;
    std::unique_ptr<ThreadSide> side_;
    QThread* thread_ = nullptr;
    QTimer flushTimer_;
    std::atomic<Phase> phase_{Phase::Idle};
};
