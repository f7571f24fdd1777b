#pragma once

#include "RunMetrics.h"
#include "SyncArguments.h"

#include <optional>

// Where a command run's metrics go and what names its source.
struct MetricsTarget {
    QString Directory;
    QString SourceKind;
    QString Source;
};

// --metrics-directory, else velmora.ini's [SYNC] MetricsDirectory, for a
// directory or workbook run; nothing when neither names a folder. The
// source is the group the run reads (the [AD] Group setting counted), or
// the workbook's absolute path. Call while the start-up environment is
// set; a settings file start-up cannot read counts as no setting.
std::optional<MetricsTarget> MetricsTargetOf(const SyncArguments& arguments);
