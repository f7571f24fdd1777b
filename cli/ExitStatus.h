#pragma once

#include "VelmoraError.h"

#include <QString>

// The exit statuses of velmora-sync. Every status but ExitReportLost means
// that the user database holds what it held before (ExitDone: or the
// committed run); --help prints them from ExitStatusHelp.
enum ExitStatus : int {
    ExitDone = 0,
    ExitFailed = 1,
    ExitUsage = 2,
    ExitRefused = 3,
    ExitReportLost = 4,
};

// The "Exit status:" part of --help: each status with what it means.
QString ExitStatusHelp();
// The exit status of a run that failed with what it wrote.
ExitStatus FailureExitStatus(DatabaseWrites writes);
