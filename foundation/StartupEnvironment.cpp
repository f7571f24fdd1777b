/*
 * Builds the process-wide start-up environment once. It reads the shared settings file from the
 * build-set system directory, copies the NET, SYNC, AD and Attributes values, and chooses the
 * local address. InitStartupEnvironment fills a single optional, DoneStartupEnvironment empties
 * it, and CurrentStartupEnvironment throws when it is empty.
 */
#include "StartupEnvironment.h"

#include "AddressSelection.h"
#include "IniFile.h"
#include "VelmoraError.h"

#include <QDir>
#include <QFileInfo>

#include <optional>

#ifndef VELMORA_SYSTEM_DIR
#error "VELMORA_SYSTEM_DIR must be defined by the build"
#endif

namespace {
std::optional<StartupEnvironment> environment;
}

QString GetWindowsDir()
{
    QString directory = QString::fromUtf8(VELMORA_SYSTEM_DIR);
    // Trailing slashes are dropped but a lone "/" stays: "/opt/v//" becomes "/opt/v", while "/"
    // stays "/".
    while (directory.size() > 1 && directory.endsWith(u'/'))
        directory.chop(1);
    return directory;
}

StartupEnvironment BuildStartupEnvironment(const QString& settingsDirectory, const QStringList& hostAddresses)
{
    StartupEnvironment built;
    built.SettingsFileName = settingsDirectory + u'/' + QString::fromLatin1(SettingsFileBaseName);
    // A missing settings file is no error: every setting stays empty and the address is still
    // chosen.
    if (QFileInfo(built.SettingsFileName).isFile()) {
        const IniFile settings = IniFile::Load(built.SettingsFileName);
        built.Settings.IP = settings.Value(QString::fromLatin1(NetSection), QString::fromLatin1(IpKey));
        built.Settings.MaxBlock = settings.Value(QString::fromLatin1(SyncSection), QString::fromLatin1(MaxBlockKey));
        const QString adSection = QString::fromLatin1(AdSection);
        for (const QString& key : settings.Keys(adSection))
            built.Settings.Ad.insert(key, settings.Value(adSection, key));
        const QString attributesSection = QString::fromLatin1(AttributesSection);
        for (const QString& key : settings.Keys(attributesSection))
            built.Settings.Attributes.insert(key, settings.Value(attributesSection, key));
        built.Settings.JournalDays =
            settings.Value(QString::fromLatin1(SyncSection), QString::fromLatin1(JournalDaysKey));
        built.Settings.MetricsDirectory =
            settings.Value(QString::fromLatin1(SyncSection), QString::fromLatin1(MetricsDirectoryKey));
    }
    built.LocalIP = SelectLocalAddress(hostAddresses, built.Settings.IP, built.SettingsFileName);
    return built;
}

void InitStartupEnvironment()
{
    // A second call keeps the first environment; nothing is read again.
    if (environment)
        return;
    QStringList addresses;
    GetHostAddresses(addresses);
    // Assigned only after the build returns, so a failed address choice leaves the environment
    // unset and a later call tries again.
    environment = BuildStartupEnvironment(GetWindowsDir(), addresses);
}

void DoneStartupEnvironment()
{
    environment.reset();
}

const StartupEnvironment& CurrentStartupEnvironment()
{
    if (!environment)
        throw VelmoraError(QStringLiteral("The start-up environment is not initialised."));
    return *environment;
}
