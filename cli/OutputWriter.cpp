#include "OutputWriter.h"

#include <cerrno>

#include <unistd.h>

namespace {

void WriteAll(int fd, const QByteArray& data)
{
    const char* next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // a closed pipe or a full disk: the output is lost, the run goes on
        next += written;
        left -= written;
    }
}

}  // namespace

OutputWriter::OutputWriter(int fd)
    : fd_(fd),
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
        changed_.wait_for(lock, GatherTime, [this] { return stopping_ || flushing_; });
        QByteArray batch;
        batch.swap(pending_);
        writing_ = true;
        lock.unlock();
        WriteAll(fd_, batch);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}
