/*
 * Draws one status line on a terminal and lets other writes pass above it; one mutex covers Show,
 * WriteAbove and Finish, so a writer thread and the run never interleave, and shown_ lets each
 * write erase and then redraw the line.
 */
#include "ProgressLine.h"

#include "FileDescriptorWrite.h"

#include <unistd.h>

namespace {

// Back to the line's start, then erase to its end.
const QByteArray EraseLine = QByteArrayLiteral("\r\x1b[K");

}  // namespace

ProgressLine::ProgressLine(int fd, bool wanted)
    : fd_(fd),
      enabled_(wanted && ::isatty(fd) == 1)
{
}

void ProgressLine::Show(const QString& text, bool newStage)
{
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    // An empty shown_ means nothing is on screen yet, so the first text always draws; only
    // ordinary updates are throttled.
    if (!newStage && !shown_.isEmpty() && now - lastShown_ < MinimumInterval)
        return;
    lastShown_ = now;
    shown_ = text.toUtf8();
    DrawLocked();
}

void ProgressLine::WriteAbove(int fd, const QByteArray& bytes)
{
    const std::lock_guard lock(mutex_);
    EraseLocked();
    WriteWhole(fd, bytes);
    if (!shown_.isEmpty())
        DrawLocked();
}

void ProgressLine::Finish()
{
    const std::lock_guard lock(mutex_);
    EraseLocked();
    shown_.clear();
    enabled_ = false;
}

void ProgressLine::EraseLocked()
{
    if (!shown_.isEmpty())
        WriteWhole(fd_, EraseLine);
}

void ProgressLine::DrawLocked()
{
    WriteWhole(fd_, '\r' + shown_ + QByteArrayLiteral("\x1b[K"));
}
