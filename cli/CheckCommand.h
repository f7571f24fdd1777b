#pragma once

#include "SyncArguments.h"

// velmora-sync check directory|workbook: every step a run takes, up to its
// plan and its guards, one line each with ok or what failed and what to do;
// nothing is written (no run, no journal). Exit 0 when a run would go
// through, 1 when a step failed, 3 when a guard would stop it.
int RunCheckCommand(const SyncArguments& arguments);
