#include "ConsoleOutput.h"

ConsolePane::ConsolePane(std::FILE* stream, const QString& caption, bool quiet)
    : stream_(stream), prefix_(caption.toUtf8() + ": "), quiet_(quiet)
{
}

void ConsolePane::AppendLine(const QString& line)
{
    if (quiet_)
        return;
    const QByteArray text = prefix_ + line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stream_);
    std::fflush(stream_);
}

void WriteErrorLine(const QString& line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
