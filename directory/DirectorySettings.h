#pragma once

#include "DirectoryKind.h"
#include "DirectoryRecordMap.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

enum class DirectoryAuth { Simple, Kerberos };

// How a directory run reaches its server and which people it takes: the
// section [AD] of the shared settings file, which velmora-sync's options
// override. The defaults give the window's own behaviour: the direct members
// of CN=VelmoraUsers,CN=Users,<Base DN>, a simple bind, no StartTLS.
struct DirectorySettings {
    // The group's DN, or several with ';' between them (a "\;" stays part
    // of its DN); empty: DefaultGroupDn(<Base DN>).
    QString Group;
    bool Nested = false;
    DirectoryKind Kind = DirectoryKind::Auto;
    // An LDAP filter that replaces the kind's person rule (empty: the kind's).
    QByteArray People;
    // Members by one memberOf= search where the kind reads the group's own values.
    bool MemberOf = false;
    AttributeSettings Attributes;  // section [Attributes]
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
    // The sections [AD] and [Attributes] of this process's start-up environment.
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
// The DNs of a Group text (split at each ';' that no backslash escapes),
// or the default group when it names none.
QStringList GroupDns(const QString& group, const QString& baseDN);
// The DNs as one Group text.
QString JoinedGroupDns(const QStringList& dns);


