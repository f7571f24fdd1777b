/*
 * Gives one fixed phrase for each reason a run newly blocks an account. Two of them take a value:
 * the source's skip text, or the undone run's id, so 42 gives "undo of run 42".
 */
#include "BlockReason.h"

QString BlockReason::LeftTheSource()
{
    return QStringLiteral("left the source");
}

QString BlockReason::LockedInTheDirectory()
{
    return QStringLiteral("locked in the directory (disabled, locked or expired)");
}

QString BlockReason::CanUpdateUnclear()
{
    return QStringLiteral("can_update is neither yes nor no");
}

QString BlockReason::SkippedInTheSource(const QString& skip)
{
    return QStringLiteral("skipped in the source (%1)").arg(skip);
}

QString BlockReason::UndoOfRun(qint64 runId)
{
    return QStringLiteral("undo of run %1").arg(runId);
}
