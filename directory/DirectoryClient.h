#pragma once

#include "DirectoryEntries.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// libldap's handle; kept out of this header so that users need no LDAP headers.
typedef struct ldap LDAP;
struct ConnectWatch;

// The server field's text as an LDAP URI. Accepted: a host name or address
// (plain LDAP on port 389), host:port, [IPv6]:port, a bare IPv6 address,
// ldap://host[:port][/] and ldaps://host[:port][/] (TLS from the first byte,
// port 636 by default). Raises VelmoraError for anything else, so the text can
// never add a DN, filter or extension to the URI.
QString DirectoryServerUri(const QString& server);

// The filter for the members of VelmoraUsers under baseDN, with the base DN
// escaped as a filter value so that its text is data, never filter syntax.
QByteArray DirectoryMembersFilter(const QString& baseDN);

inline constexpr int DirectoryDefaultTimeoutMs = 60000;
inline constexpr int DirectoryPageSize = 500;

// One LDAPv3 connection of one run: connect, simple bind, one paged
// whole-subtree search, unbind. Every step that fails raises VelmoraError
// naming the step, the server and its reason; no step waits longer than the
// timeout for the network. The password never appears in an error text.
class DirectoryClient {
public:
    DirectoryClient();
    ~DirectoryClient();  // closes a connection still open, without an unbind
    DirectoryClient(const DirectoryClient&) = delete;
    DirectoryClient& operator=(const DirectoryClient&) = delete;

    void SetTargetHost(const QString& server);
    void SetUserName(const QString& userName);
    void SetPassword(const QString& password);
    // Longest wait for the connection, the TLS handshake and each answer.
    void SetTimeout(int milliseconds);
    // CA bundle for ldaps:// (empty: the system's trust store).
    void SetTrustedCertificatesFile(const QString& path);
    // Asked several times a second while waiting for the server; when it
    // says yes, the operation is abandoned, the connection closed and
    // RunCancelled raised.
    void SetCancelCheck(std::function<bool()> cancelled);

    // Opens the TCP connection (and TLS for ldaps://) at once.
    void Connect();
    // Simple bind with the user name and password as UTF-8.
    void Bind();
    // Searches the subtree under base with the filter and the requested
    // attributes, page by page (simple paged results, not critical, so a
    // server without paging sends everything at once). Succeeds only when
    // every page ended with result code 0; the entries go to `result`.
    void Search(const QString& base, const QByteArray& filter, DirectoryEntries& result);
    // Sends the unbind and closes the connection; never fails.
    void Unbind();

    // Search-result references met by the last search; never followed.
    const QStringList& Referrals() const { return referrals_; }
    // The URI the client connects to (valid after SetTargetHost).
    const QString& ServerUri() const { return uri_; }

private:
    void Close();
    bool HandshakeWorksUnchecked() const;
    [[noreturn]] void ThrowSessionError(const QString& step, int code) const;
    struct Answer;
    Answer WaitForAnswer(int messageId, const QString& step);

    std::shared_ptr<ConnectWatch> watch_;  // called back by ld_: destroyed after it
    LDAP* ld_ = nullptr;
    QString uri_;
    QString userName_;
    QByteArray password_;  // UTF-8; wiped when replaced and on destruction
    int timeoutMs_ = DirectoryDefaultTimeoutMs;
    QString caFile_;
    QStringList referrals_;
    std::function<bool()> cancelled_;
};
