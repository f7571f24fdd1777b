#pragma once

#include "RunOutputs.h"

#include <QString>

// SIGINT and SIGTERM (Ctrl-C, systemctl stop, a timer's time-out) ask the
// run to stop: while it reads its source and plans, it is cancelled with
// nothing changed; once it writes, it finishes first, as the window's run
// does. A second such signal ends the program at once; the database then
// undoes the run's open transaction by itself.
void CatchStopSignals();

// The first stop signal received, or 0.
int ReceivedStopSignal();

// "SIGTERM" for SIGTERM.
QString StopSignalName(int signal);

// The run's cancel check: a stop signal was received.
class StopSignalProgress : public RunProgress {
public:
    bool CancelRequested() const override { return ReceivedStopSignal() != 0; }
};
