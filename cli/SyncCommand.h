#pragma once

#include "ApplyRun.h"
#include "DirectorySettings.h"
#include "ExitStatus.h"
#include "SyncArguments.h"

// One run of velmora-sync once its command line was read: the start-up
// environment, the password, the run with its panes on standard output,
// the error line on standard error and the report. Returns the exit status.
int RunSyncCommand(const SyncArguments& arguments);

// velmora.ini's [AD] section with the command line's options over it.
// Call while the start-up environment is set.
DirectorySettings DirectorySettingsOf(const SyncArguments& arguments);
// How the command's runs go: the limit, the guards, the journal's
// retention, from velmora.ini and the options. Raises VelmoraError for a
// malformed setting.
RunOptions CommandRunOptions(const SyncArguments& arguments);
