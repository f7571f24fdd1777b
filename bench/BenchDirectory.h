#pragma once

#include "RecUser.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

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

// The same member as a stock OpenLDAP person (inetOrgPerson, uid login),
// under the same container.
QByteArray StockMemberLdif(int i);
// The seconds ldapsearch (as the reader, paged) takes to write the entries
// the filter finds under the base to output (default: nowhere).
double TimeLdapsearch(const QString& uri, const QByteArray& filter, const QList<QByteArray>& attributes,
                      const QString& output = QString());
// The median of values, and their spread (largest less smallest).
double Median(std::vector<double> values);
double Spread(const std::vector<double>& values);
