/*
 * Runs a writer thread that drains a shared buffer: Append adds text under mutex_, WriteLoop takes
 * everything pending in one swap and writes it outside the lock, and Flush and the destructor wait
 * on the same condition variable until pending_ is empty and no batch is in flight.
 */
#include "OutputWriter.h"

#include "FileDescriptorWrite.h"
#include "ProgressLine.h"

OutputWriter::OutputWriter(int fd, ProgressLine* progress)
    : fd_(fd),
      progress_(progress),
      thread_([this] { WriteLoop(); })
{
}

OutputWriter::~OutputWriter()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void OutputWriter::Append(const QByteArray& text)
{
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = pending_.isEmpty();
        pending_ += text;
    }
    if (first)
        changed_.notify_all();
}

void OutputWriter::Flush()
{
    std::unique_lock lock(mutex_);
    flushing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return pending_.isEmpty() && !writing_; });
    flushing_ = false;
}

void OutputWriter::WriteLoop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !pending_.isEmpty() || stopping_; });
        if (pending_.isEmpty())
            return;  // stopping, everything written
        // Gathers more lines for up to GatherTime; a Flush or the destructor ends this wait at
        // once instead of sitting it out.
        changed_.wait_for(lock, GatherTime, [this] { return stopping_ || flushing_; });
        QByteArray batch;
        batch.swap(pending_);
        // writing_ keeps Flush waiting while this batch, no longer in pending_, is still being
        // written.
        writing_ = true;
        lock.unlock();
        if (progress_)
            progress_->WriteAbove(fd_, batch);
        else
            WriteWhole(fd_, batch);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}
