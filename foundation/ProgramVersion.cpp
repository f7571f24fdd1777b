/*
 * Returns the build's version text and formats a dotted version for display.
 */
#include "ProgramVersion.h"

#include "VelmoraVersion.h"

#include <QStringList>

QString ProgramVersion()
{
    return QStringLiteral(VELMORA_VERSION);
}

QString VersionCaption(const QString& version)
{
    const QStringList parts = version.split(u'.');
    QString caption = parts.value(0, QStringLiteral("0"));
    // Missing or non-numeric parts become 0, so "2" reads "2.00.00"; any part after the third is
    // ignored.
    for (qsizetype i = 1; i < 3; ++i)
        caption += QStringLiteral(".%1").arg(parts.value(i, QStringLiteral("0")).toInt(), 2, 10, QLatin1Char('0'));
    return caption;
}
