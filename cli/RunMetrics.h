#pragma once

#include "ApplyRun.h"

#include <QDateTime>
#include <QString>

#include <optional>

// One run as monitoring sees it: the node exporter's textfile collector
// reads a file per source (--metrics-directory, [SYNC] MetricsDirectory).
struct RunMetrics {
    QString SourceKind;  // "directory" or "workbook"
    // What the run reads: the directory group's DN, the workbook's path.
    // It names the file, so the same settings find the same file each night.
    QString Source;
    QDateTime Started;  // UTC
    QDateTime Ended;    // UTC
    QString Outcome;    // "ok", "failed", "refused", "cancelled" or "dry-run"
    RunCounts Counts;
};

// The outcomes a run can end in, each a 0/1 series of its own.
inline constexpr const char* MetricsOutcomes[] = {"ok", "failed", "refused", "cancelled", "dry-run"};

// "velmora-sync-<kind>-<source, made safe for a file name>-<hash>.prom":
// readable, stable from run to run, and distinct for sources that differ
// only in characters a file name drops.
QString MetricsFileName(const QString& sourceKind, const QString& source);

// The file's text in the Prometheus text exposition format. lastSuccess:
// the end of the last run that was applied ("ok"), this one or an earlier
// one; nothing: never (written as 0, so that an alert on its age fires).
QByteArray MetricsText(const RunMetrics& run, const std::optional<QDateTime>& lastSuccess);

// The last success a metrics file's text records; nothing when it holds none.
std::optional<QDateTime> LastSuccessIn(const QByteArray& text);

// Writes the run's file into directory in one step (a temporary file in the
// same folder, renamed over the old one): the collector reads the old file
// or the whole new one. A failed run carries the previous file's last
// success over. Raises VelmoraError naming the file when it cannot write;
// returns the file's path.
QString WriteRunMetrics(const QString& directory, const RunMetrics& run);
