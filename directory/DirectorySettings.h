#pragma once

#include <QMap>
#include <QString>

#include <optional>

enum class DirectoryAuth { Simple, Kerberos };

// How a directory run reaches its server and which people it takes: the
// section [AD] of the shared settings file, which velmora-sync's options
// override. The defaults give the window's own behaviour: the direct members
// of CN=VelmoraUsers,CN=Users,<Base DN>, a simple bind, no StartTLS.
struct DirectorySettings {
    QString Group;  // the group's DN; empty: DefaultGroupDn(<Base DN>)
    bool Nested = false;
    bool StartTls = false;
    QString CaFile;  // empty: the system's trust store
    DirectoryAuth Auth = DirectoryAuth::Simple;
    // Most entries one search may bring; a server that sends more (broken,
    // hostile) ends the run before it grows without bound. 0: no limit.
    qint64 MaxMembers = 2000000;

    // Section [AD] as read from the file (keys in lower case). Raises
    // VelmoraError naming the file and the key for a malformed value or an
    // unknown key, so that a typing error never runs with the default.
    static DirectorySettings FromSection(const QMap<QString, QString>& values, const QString& settingsFileName);
    // The section of this process's start-up environment.
    static DirectorySettings Configured();

    // "yes"/"no" (also true/false, on/off, 1/0); nothing for anything else.
    static std::optional<bool> ParseSwitch(const QString& text);
    // A count of at least 1 or "off" (0); nothing for anything else.
    static std::optional<qint64> ParseMemberLimit(const QString& text);
    // "simple" or "kerberos"; nothing for anything else.
    static std::optional<DirectoryAuth> ParseAuth(const QString& text);
};

// The group a run takes when no Group is set.
QString DefaultGroupDn(const QString& baseDN);


