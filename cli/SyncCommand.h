#pragma once

#include "ExitStatus.h"
#include "SyncArguments.h"

// One run of velmora-sync once its command line was read: the start-up
// environment, the password, the run with its panes on standard output,
// the error line on standard error and the report. Returns the exit status.
int RunSyncCommand(const SyncArguments& arguments);
