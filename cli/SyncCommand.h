#pragma once

#include "SyncArguments.h"

// The exit statuses of velmora-sync.
enum ExitStatus : int {
    ExitDone = 0,
    ExitFailed = 1,
    ExitUsage = 2,
    ExitRefused = 3,
};

// One run of velmora-sync once its command line was read: the start-up
// environment, the password, the run with its panes on standard output,
// the error line on standard error and the report. Returns the exit status.
int RunSyncCommand(const SyncArguments& arguments);
