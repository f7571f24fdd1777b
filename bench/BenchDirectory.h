#pragma once

#include "RecUser.h"

#include <QByteArray>
#include <QString>

class QTemporaryDir;
class SlapdTestServer;

// The benchmarks' directory: N members of VelmoraUsers in a private slapd,
// each with every attribute a run reads (one in ten disabled).

inline const QString BenchBaseDn = QStringLiteral("DC=example,DC=test");
inline const QString BenchReaderPassword = QStringLiteral("reader");

// Member i's record as the directory run maps it from its entry.
RecUser MemberRecord(int i);
QByteArray MemberLdif(int i);
// Writes the LDIF of `members` members into dir and starts slapd on it.
void StartMemberDirectory(SlapdTestServer& slapd, const QTemporaryDir& dir, int members);
