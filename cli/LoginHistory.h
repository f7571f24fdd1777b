#pragma once

#include <QString>

class RunHistory;

// history --login: every journaled change of one account, newest first,
// each with its run (id, time, program, source) and, for a block, why.
void PrintLoginHistory(RunHistory& history, const QString& login, bool json);
