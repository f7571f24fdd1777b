#include "RunWorker.h"

#include "ErrorReporter.h"
#include "LogPaneWidget.h"
#include "VelmoraError.h"

#include <QLocale>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>

namespace {

constexpr int FlushIntervalMs = 50;

// A pane as the run's thread sees it: lines wait in a buffer until the
// window's thread takes them.
class BufferedPane : public LogPane {
public:
    void AppendLine(const QString& line) override
    {
        const std::lock_guard lock(mutex_);
        lines_ << line;
    }
    QStringList Take()
    {
        const std::lock_guard lock(mutex_);
        QStringList taken;
        taken.swap(lines_);
        return taken;
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

// One call the run's thread waits for on the window's thread. It outlives
// both sides: the window may go while the call runs (a box it shows is
// closed with it), and the run's thread may be told to stop waiting.
class WindowCall {
public:
    void Finish(bool answer)
    {
        const std::lock_guard lock(mutex_);
        answer_ = answer;
        finished_ = true;
        ended_.notify_all();
    }
    // The window went away: the run hears the safe answer (false).
    void Abandon() { Finish(false); }
    bool Wait()
    {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return finished_; });
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    bool answer_ = false;
};

}  // namespace

// Everything the run's thread touches; the window's thread reads the
// buffers and the counters and answers the boxes.
class RunWorker::ThreadSide : public MessageNotifier, public OperatorQuestion, public RunProgress {
public:
    explicit ThreadSide(RunWorker& worker)
        : worker_(worker)
    {
    }

    void ShowMessage(const QString& text) override
    {
        CallWindow([&worker = worker_, text] {
            worker.Flush();
            worker.messages_.ShowMessage(text);
            return true;
        });
    }

    bool Confirm(const QString& text, const QString& yesText, const QString& noText) override
    {
        return CallWindow([&worker = worker_, text, yesText, noText] {
            worker.Flush();
            return worker.question_.Confirm(text, yesText, noText);
        });
    }

    // From now on the run's calls to the window return at once with the
    // safe answer, and a call it waits for returns with it now.
    void DetachWindow()
    {
        const std::lock_guard lock(callMutex_);
        detached_ = true;
        if (pending_)
            pending_->Abandon();
    }

    void SourceRead(qsizetype records) override { read_ = records; }

    bool BeginApplying(qsizetype total) override
    {
        const std::lock_guard lock(phaseMutex_);
        if (cancel_)
            return false;
        total_ = total;
        worker_.phase_ = Phase::Applying;
        QMetaObject::invokeMethod(&worker_, [this] { emit worker_.PhaseChanged(Phase::Applying); });
        return true;
    }

    void Applying(qsizetype done, qsizetype) override { done_ = done; }
    bool CancelRequested() const override { return cancel_; }

    bool RequestCancel()
    {
        const std::lock_guard lock(phaseMutex_);
        if (worker_.phase_ != Phase::Reading)
            return false;
        cancel_ = true;
        return true;
    }

    QString ProgressText() const
    {
        const QLocale locale;
        if (worker_.phase_ == Phase::Applying)
            return QStringLiteral("applying %1 of %2")
                .arg(locale.toString(done_.load()), locale.toString(total_.load()));
        return QStringLiteral("reading: %1").arg(locale.toString(read_.load()));
    }

    BufferedPane memo1;
    BufferedPane memo2;
    QString error;

private:
    // Runs call on the window's thread and waits for it. The call is tied
    // to the worker: one still queued when the window goes is never made,
    // and once it is made it touches nothing of the run's side.
    bool CallWindow(std::function<bool()> call)
    {
        auto windowCall = std::make_shared<WindowCall>();
        {
            const std::lock_guard lock(callMutex_);
            if (detached_)
                return false;
            pending_ = windowCall;
        }
        QMetaObject::invokeMethod(&worker_, [windowCall, call = std::move(call)] { windowCall->Finish(call()); });
        const bool answer = windowCall->Wait();
        const std::lock_guard lock(callMutex_);
        pending_.reset();
        return answer;
    }

    RunWorker& worker_;
    std::mutex callMutex_;
    bool detached_ = false;
    std::shared_ptr<WindowCall> pending_;
    std::mutex phaseMutex_;
    std::atomic<bool> cancel_{false};
    std::atomic<qsizetype> read_{0};
    std::atomic<qsizetype> done_{0};
    std::atomic<qsizetype> total_{0};
};

RunWorker::RunWorker(QWidget* window, LogPaneWidget* memo1, LogPaneWidget* memo2, MessageNotifier& messages,
                     OperatorQuestion& question)
    : QObject(window),
      memo1_(memo1),
      memo2_(memo2),
      messages_(messages),
      question_(question)
{
    flushTimer_.setInterval(FlushIntervalMs);
    connect(&flushTimer_, &QTimer::timeout, this, &RunWorker::Flush);
}

RunWorker::~RunWorker()
{
    // The window closes only after its run ended; this is for a window
    // destroyed without closing, perhaps while it asks the run's question.
    // The run must not wait for this thread while this thread waits for it.
    if (thread_) {
        side_->DetachWindow();
        side_->RequestCancel();
        thread_->wait();
        delete thread_;
    }
}

bool RunWorker::Start(Body body)
{
    if (IsRunning())
        return false;
    side_ = std::make_unique<ThreadSide>(*this);
    phase_ = Phase::Reading;
    ThreadSide* side = side_.get();
    thread_ = QThread::create([side, body = std::move(body)] {
        RunContext context{side->memo1, side->memo2, *side, *side, *side};
        try {
            body(context);
        } catch (...) {
            // No exception crosses the thread: the window reports its text.
            side->error = DescribeCurrentException();
        }
    });
    thread_->setObjectName(QStringLiteral("run"));
    connect(thread_, &QThread::finished, this, &RunWorker::OnThreadFinished);
    thread_->start();
    flushTimer_.start();
    emit PhaseChanged(Phase::Reading);
    return true;
}

bool RunWorker::RequestCancel()
{
    return side_ && side_->RequestCancel();
}

QString RunWorker::ProgressText() const
{
    return side_ ? side_->ProgressText() : QString();
}

void RunWorker::Flush()
{
    if (!side_)
        return;
    memo1_->AppendLines(side_->memo1.Take());
    memo2_->AppendLines(side_->memo2.Take());
}

void RunWorker::OnThreadFinished()
{
    flushTimer_.stop();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    Flush();
    const QString error = side_->error;
    side_.reset();
    // The run counts as going on until its error box is closed.
    if (!error.isEmpty())
        ErrorReporter::Report(error);
    phase_ = Phase::Idle;
    emit PhaseChanged(Phase::Idle);
    emit Finished();
}
