#include "ConsoleOutput.h"

#include <cstdio>

void PaneOutput::Append(const QByteArray& line)
{
    if (holding_)
        held_ += line;
    else
        output_.Append(line);
}

void PaneOutput::Release()
{
    holding_ = false;
    output_.Append(held_);
    held_ = QByteArray();
}

void PaneOutput::Drop()
{
    holding_ = false;
    held_ = QByteArray();
}

ConsolePane::ConsolePane(PaneOutput& output, const QString& caption, bool quiet)
    : output_(output),
      prefix_(caption.isEmpty() ? QByteArray() : caption.toUtf8() + ": "),
      quiet_(quiet)
{
}

void ConsolePane::AppendLine(const QString& line)
{
    if (!quiet_)
        output_.Append(prefix_ + line.toUtf8() + '\n');
}

void WriteErrorLine(const QString& line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
