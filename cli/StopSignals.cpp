/*
 * A signal handler stores the first stop signal in a sig_atomic_t and does nothing more; the run
 * polls it through ReceivedStopSignal.
 */
#include "StopSignals.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t receivedSignal = 0;

void OnStopSignal(int signal)
{
    // A SIGTERM after a SIGINT, or the reverse, still lands here and leaves the first one
    // recorded.
    if (receivedSignal == 0)
        receivedSignal = signal;
}

}  // namespace

void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Blocking reads go on; the second signal finds the default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int ReceivedStopSignal()
{
    return receivedSignal;
}

QString StopSignalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}
