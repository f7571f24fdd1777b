/*
 * Fills a journal entry for a run from the program name, the effective user's account, the host
 * name, and the start and end times in UTC.
 */
#include "JournalEntry.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

namespace {

// The account the process runs as, whatever the environment says.
QString OperatingSystemUser()
{
    // When getpwuid finds no entry, or one without a name, the numeric effective user id is
    // written instead, e.g. "1001".
    if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(geteuid());
}

}  // namespace

JournalRun NewJournalRun(const QString& program, const QString& mode, const QDateTime& started)
{
    JournalRun run;
    run.Program = program.isEmpty() ? QCoreApplication::applicationName() : program;
    run.Mode = mode;
    run.User = OperatingSystemUser();
    run.Host = QSysInfo::machineHostName();
    // An invalid start, such as a default QDateTime, falls back to now, which makes Started and
    // Ended nearly equal.
    run.Started = started.isValid() ? started.toUTC() : QDateTime::currentDateTimeUtc();
    run.Ended = QDateTime::currentDateTimeUtc();
    return run;
}
