#pragma once

#include <QString>
#include <QStringList>

// The host's own IPv4 addresses, in the order the host-name lookup gives
// them, at most MaxHostAddresses of them. Empties the list first and returns
// how many were appended; 0 when the name cannot be read or looked up.
int GetHostAddresses(QStringList& list);

inline constexpr int MaxHostAddresses = 11;

// Chooses the process's local address from the host's addresses and the IP
// setting of the settings file; settingsFileName only serves the error text.
// Raises VelmoraError when there is no address, or when two or more addresses
// meet a mask that does not split into four parts.
QString SelectLocalAddress(const QStringList& hostAddresses, const QString& setting, const QString& settingsFileName);

// The same, on the addresses of this host.
QString SelectLocalAddress(const QString& setting, const QString& settingsFileName);

// Cuts text at every delimiter. No piece in front of a leading delimiter or
// after a trailing one; two adjacent delimiters inside give an empty piece.
QStringList SplitText(const QString& text, QChar delimiter);

// 1-based position of the first occurrence of pattern in text at or after
// start (below 1 counts as 1); 0 when not found or either text is empty.
int FindText(const QString& pattern, const QString& text, int start);

inline constexpr auto IpNotFoundMessage = "IP not found. Check network settings.";
inline constexpr auto NotCorrectIpSuffix = " not correct IP parameter";
