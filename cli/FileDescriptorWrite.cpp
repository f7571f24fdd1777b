/*
 * Calls POSIX write in a loop until every byte has gone or a call fails, since one call may take
 * only part.
 */
#include "FileDescriptorWrite.h"

#include <cerrno>

#include <unistd.h>

void WriteWhole(int fd, const QByteArray& bytes)
{
    const char* next = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        next += written;
        left -= written;
    }
}
