#pragma once

#include <QMap>
#include <QString>

// The settings that start-up reads from the shared settings file.
struct TSettingsFromFile {
    QString IP;        // section "NET", key "IP"; empty when missing
    QString MaxBlock;  // section "SYNC", key "MaxBlock"; empty when missing
    QMap<QString, QString> Ad;  // section "AD", every key as written; the directory layer reads it
    QMap<QString, QString> Attributes;  // section "Attributes", the same way
    QString JournalDays;  // section "SYNC", key "JournalDays"; empty when missing
    // section "SYNC", key "MetricsDirectory"; empty when missing. Read by the
    // command only: the windows' runs are watched by their operators.
    QString MetricsDirectory;
};

// What start-up establishes once per process; read-only afterwards.
struct StartupEnvironment {
    QString SettingsFileName;
    TSettingsFromFile Settings;
    // Kept as the start-up sequence defines it; nothing reads it: choosing
    // it is the start-up check (an invalid mask, a host without address).
    QString LocalIP;
};

// The fixed, system-wide directory of the shared settings file and the field
// storage files, without a trailing separator. Set when the programs are built.
// Its name is the start-up sequence's, from the Windows tools, where the
// settings lay in the Windows directory.
QString GetWindowsDir();

// Reads the shared settings file and chooses the local address. Raises
// VelmoraError (and leaves the environment unset) when the choice fails.
void InitStartupEnvironment();
void DoneStartupEnvironment();

// The environment filled by InitStartupEnvironment. Raises VelmoraError when
// called before it or after DoneStartupEnvironment.
const StartupEnvironment& CurrentStartupEnvironment();

// The start-up sequence on given inputs, for InitStartupEnvironment and tests.
StartupEnvironment BuildStartupEnvironment(const QString& settingsDirectory, const QStringList& hostAddresses);

inline constexpr auto SettingsFileBaseName = "velmora.ini";
inline constexpr auto NetSection = "NET";
inline constexpr auto IpKey = "IP";
inline constexpr auto SyncSection = "SYNC";
inline constexpr auto MaxBlockKey = "MaxBlock";
inline constexpr auto AdSection = "AD";
inline constexpr auto AttributesSection = "Attributes";
inline constexpr auto JournalDaysKey = "JournalDays";
inline constexpr auto MetricsDirectoryKey = "MetricsDirectory";
