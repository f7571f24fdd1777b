#pragma once

#include "ApplyRun.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// The JSON summary of one command run (--report). It never holds the
// password: the error text it keeps is the masked one.
struct RunReport {
    QString Source;     // a SourceKindName
    QDateTime Started;  // UTC
    QDateTime Ended;    // UTC
    QString Outcome;    // "ok", "failed", "refused" or "dry-run"
    RunCounts Counts;   // for "refused" and "dry-run": what the run would have done
    QStringList NewlyBlockedLogins;
    QString Error;                 // empty: none
    QStringList SearchReferences;  // directory: the references not followed
    QString DirectoryKind;         // directory: the kind in use ("ad", "openldap", "389ds")
    QStringList SkippedMembers;    // directory: members neither people nor groups
    QStringList Notices;           // what the run could not keep (an older journal)
    std::optional<qint64> RunId;   // the run's id in the user database's journal
    std::optional<qint64> UndoOf;  // an undo: the run it took back

    QByteArray ToJson() const;
};

// Raises VelmoraError when a report could not be written to path: a
// folder, a missing or unwritable folder, a file that may not be replaced.
// Nothing is left behind.
void CheckRunReportWritable(const QString& path);
// A run's counts as the report and the history's JSON write them.
QJsonObject RunCountsJson(const RunCounts& counts);

// Writes the report to path in one step (a temporary file renamed over
// it): a reader sees the old report or the whole new one. Raises
// VelmoraError when it cannot.
void WriteRunReport(const QString& path, const RunReport& report);
