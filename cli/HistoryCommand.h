#pragma once

#include "SyncArguments.h"

// velmora-sync history: the runs a user database's journal keeps, newest
// first, or one run with every account it changed; as text or JSON on
// standard output. Returns the exit status.
int RunHistoryCommand(const SyncArguments& arguments);
