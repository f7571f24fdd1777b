#pragma once

#include <QByteArray>

// Writes all of the bytes to the file descriptor, retrying after signals.
// A closed pipe or a full disk loses the rest: output is never worth ending
// a run for.
void WriteWhole(int fd, const QByteArray& bytes);
