#pragma once

#include <QString>

// Why a run newly blocks an account, as the preview shows it and the
// journal keeps it (one text per blocked change).
namespace BlockReason {
QString LeftTheSource();
// The source itself says so: a directory's disabled, locked or expired entry.
QString LockedInTheDirectory();
QString CanUpdateUnclear();
// skip: why the source's record of the login was passed over.
QString SkippedInTheSource(const QString& skip);
QString UndoOfRun(qint64 runId);
}  // namespace BlockReason
