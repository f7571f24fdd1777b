#pragma once

#include "DirectoryEntries.h"
#include "DirectoryKind.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// libldap's handle; kept out of this header so that users need no LDAP headers.
typedef struct ldap LDAP;
typedef struct ldapcontrol LDAPControl;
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
// The same for the people in a given group: direct members, or (chain) the
// members at any depth through Active Directory's in-chain matching rule.
QByteArray DirectoryGroupFilter(const QString& groupDN, bool chain = false);
// The people (the person filter) in any of the groups, by memberOf; one
// group gives DirectoryGroupFilter's filter with the person filter.
QByteArray DirectoryPeopleFilter(const QByteArray& people, const QStringList& groupDNs, bool chain);
// A text as an escaped filter value (RFC 4515).
QByteArray EscapedFilterValue(const QString& text);
// The same for octets as they are (a DN as a server sent it).
QByteArray EscapedFilterOctets(QByteArrayView octets);

// Active Directory's capability OID, in the rootDSE's supportedCapabilities.
inline constexpr auto ActiveDirectoryCapability = "1.2.840.113556.1.4.800";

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

    // StartTLS right after the connect (ldap:// only): the certificate is
    // checked as for ldaps://, and any failure ends the connect; the client
    // never goes on in clear text.
    void SetStartTls(bool on);
    // Kerberos (SASL GSSAPI) instead of the simple bind: no name or password
    // is sent; the credential cache or the client keytab is used.
    void SetKerberos(bool on);
    // Most entries one search may bring (0: no limit); over it the search
    // ends with an error naming the server.
    void SetMemberLimit(qint64 limit);
    qint64 MemberLimit() const { return memberLimit_; }

    // Opens the TCP connection (and TLS for ldaps:// or StartTLS) at once.
    void Connect();
    // Simple bind with the user name and password as UTF-8, or the
    // Kerberos bind.
    void Bind();
    // True after a simple bind that sent the password over a connection
    // without TLS.
    bool PasswordSentInClear() const { return passwordInClear_; }
    // The strength of the SASL security layer the Kerberos bind negotiated:
    // above 0 on a plain connection (the layer signs and seals), 0 inside
    // TLS or after a simple bind.
    int SaslSecurityStrength() const;
    // Whether the rootDSE says the server is Active Directory (or one that
    // behaves as it, such as Samba's domain controller).
    bool ServerIsActiveDirectory();
    // What the rootDSE says the server is; the subschema is read too when
    // the rootDSE does not name Active Directory. Raises VelmoraError as a
    // search does.
    RootDseFacts ReadRootDse();
    // Searches the subtree under base with the filter and the requested
    // attributes, page by page (simple paged results, not critical, so a
    // server without paging sends everything at once). Succeeds only when
    // every page ended with result code 0; the entries go to `result`.
    void Search(const QString& base, const QByteArray& filter, DirectoryEntries& result);
    // The same with the attributes and scope given: `what` names the search
    // in errors ("the members of <group>").
    enum class Scope { Base, Subtree };
    void Search(const QString& what, const QByteArray& base, Scope scope, const QByteArray& filter,
                const QList<QByteArray>& attributes, DirectoryEntrySink& result);
    // Searches the subtree under base once for each filter, several searches
    // in flight at a time, for entries the caller looks up by filters that
    // name a few entries each (no paging). A search the server answers with
    // an error (a base it does not hold, a filter it refuses) brings what
    // came before the error, so that the caller reads the rest another way;
    // search references are passed over. A network failure raises as above.
    void LookupEach(const QString& what, const QByteArray& base, const QList<QByteArray>& filters,
                    const QList<QByteArray>& attributes, DirectoryEntrySink& result);
    // Reads each of the entries named by DN that matches the filter, several
    // requests in flight at a time; a DN that names no entry, or an entry the
    // filter does not take, is passed over.
    void ReadEach(const QString& what, const QList<QByteArray>& dns, const QByteArray& filter,
                  const QList<QByteArray>& attributes, DirectoryEntrySink& result);
    // Raises the error of a search that brought more than the member limit.
    [[noreturn]] void ThrowMemberLimit(const QString& what) const;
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
    void StartTls(const QString& step);
    void KerberosBind(const QString& step);
    void SetTlsOptions(const QString& step);
    bool UsesTls() const;
    QString SearchStep(const QString& what, const QByteArray& base) const;
    int SendSearch(const QString& step, const QByteArray& base, Scope scope, const QByteArray& filter,
                   const QList<QByteArray>& attributes, LDAPControl* pageControl);
    struct PageTally;
    // What a search's caller takes for an answer: only success (the members'
    // search), noSuchObject too (a read by DN), or any result code (a
    // lookup, which also passes over search references).
    enum class Accept { Success, Absent, AnyResult };
    // Takes the answers of one sent search; true when it ended in success,
    // false for a result code `accept` allows. The paging cookie, if the
    // server sent one, goes to `cookie`.
    bool ReceiveSearch(int messageId, const QString& step, DirectoryEntrySink& result, PageTally* tally,
                       QByteArray* cookie, Accept accept);
    // Sends count searches, at most InFlight unanswered at a time; send(i)
    // sends the i-th and gives its message id.
    void SearchEach(const QString& step, const QString& what, qsizetype count,
                    const std::function<int(qsizetype)>& send, DirectoryEntrySink& result, Accept accept);

    std::shared_ptr<ConnectWatch> watch_;  // called back by ld_: destroyed after it
    LDAP* ld_ = nullptr;
    QString uri_;
    QString userName_;
    QByteArray password_;  // UTF-8; wiped when replaced and on destruction
    int timeoutMs_ = DirectoryDefaultTimeoutMs;
    QString caFile_;
    QStringList referrals_;
    std::function<bool()> cancelled_;
    bool startTls_ = false;
    bool kerberos_ = false;
    bool passwordInClear_ = false;
    qint64 memberLimit_ = 0;
};
