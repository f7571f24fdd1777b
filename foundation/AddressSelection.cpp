#include "AddressSelection.h"

#include "VelmoraError.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int GetHostAddresses(QStringList& list)
{
    list.clear();
    char hostName[256] = {};
    if (gethostname(hostName, sizeof hostName - 1) != 0)
        return 0;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one socket type, so no address repeats
    addrinfo* found = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &found) != 0)
        return 0;
    for (addrinfo* entry = found; entry && list.size() < MaxHostAddresses; entry = entry->ai_next) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            list << QString::fromLatin1(text);
    }
    freeaddrinfo(found);
    return static_cast<int>(list.size());
}

int FindText(const QString& pattern, const QString& text, int start)
{
    if (pattern.isEmpty() || text.isEmpty())
        return 0;
    if (start < 1)
        start = 1;
    if (start > text.size() - pattern.size() + 1)
        return 0;
    const qsizetype found = text.indexOf(pattern, start - 1, Qt::CaseSensitive);
    return found < 0 ? 0 : static_cast<int>(found) + 1;
}

QStringList SplitText(const QString& text, QChar delimiter)
{
    QStringList pieces;
    const QString pattern(delimiter);
    int from = 1;
    if (text.startsWith(delimiter))
        from = 2;
    while (from <= text.size()) {
        const int at = FindText(pattern, text, from);
        if (at == 0) {
            pieces << text.mid(from - 1);
            break;
        }
        pieces << text.mid(from - 1, at - from);
        from = at + 1;
    }
    return pieces;
}

namespace {

bool MaskMatches(const QStringList& mask, const QStringList& parts)
{
    if (parts.size() < 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (!mask[i].contains(u'*') && mask[i] != parts[i])
            return false;
    }
    return true;
}

}  // namespace

QString SelectLocalAddress(const QStringList& hostAddresses, const QString& setting, const QString& settingsFileName)
{
    const QStringList addresses = hostAddresses.mid(0, MaxHostAddresses);
    if (addresses.isEmpty())
        throw VelmoraError(QString::fromLatin1(IpNotFoundMessage));
    if (addresses.size() == 1)
        return addresses.front();
    if (setting.isEmpty())
        return addresses.front();
    if (!setting.contains(u'*'))
        return addresses.join(u',').contains(setting) ? setting : QString();

    const QStringList mask = SplitText(setting, u'.');
    if (mask.size() != 4)
        throw VelmoraError(settingsFileName + QString::fromLatin1(NotCorrectIpSuffix));
    for (const QString& address : addresses) {
        if (MaskMatches(mask, SplitText(address, u'.')))
            return address;
    }
    return addresses.front();
}

QString SelectLocalAddress(const QString& setting, const QString& settingsFileName)
{
    QStringList addresses;
    GetHostAddresses(addresses);
    return SelectLocalAddress(addresses, setting, settingsFileName);
}
