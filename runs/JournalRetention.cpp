/*
 * Turns the JournalDays setting text into a day count, taking the text and the file name from this
 * process's start-up environment.
 */
#include "JournalRetention.h"

#include "StartupEnvironment.h"
#include "VelmoraError.h"

#include <QRegularExpression>

int JournalDaysFromSetting(const QString& text, const QString& settingsFileName)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return DefaultJournalDays;
    // One to six digits and nothing else, so 999999 is the largest value, it fits an int and toInt
    // cannot fail. For example, " 30 " gives 30, while "-1" or "1e3" throws.
    static const QRegularExpression days(QStringLiteral("^[0-9]{1,6}$"));
    if (!days.match(trimmed).hasMatch())
        throw VelmoraError(QStringLiteral("%1 not correct JournalDays parameter").arg(settingsFileName));
    return trimmed.toInt();
}

int ConfiguredJournalDays()
{
    const StartupEnvironment& environment = CurrentStartupEnvironment();
    return JournalDaysFromSetting(environment.Settings.JournalDays, environment.SettingsFileName);
}
