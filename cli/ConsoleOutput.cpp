#include "ConsoleOutput.h"

#include <algorithm>
#include <cstdio>

void PaneOutput::AppendLine(const QByteArray& prefix, const QString& line)
{
    if (!holding_) {
        output_.Append(prefix + line.toUtf8() + '\n');
        return;
    }
    // Encoded straight into what is held: a run of a million people holds
    // a million lines, and a string of its own for each was 2 % of the run.
    const qsizetype start = held_.size();
    held_.resize(start + prefix.size() + line.size() * 3 + 1);
    char* out = held_.data() + start;
    out = std::copy(prefix.cbegin(), prefix.cend(), out);
    encoder_.resetState();
    out = encoder_.appendToBuffer(out, line);
    *out++ = '\n';
    held_.truncate(out - held_.constData());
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
        output_.AppendLine(prefix_, line);
}

void WriteErrorLine(const QString& line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
