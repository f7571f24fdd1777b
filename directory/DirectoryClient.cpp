/*
 * Wraps libldap into a client for Active Directory and other LDAP servers: it turns a server field
 * into an ldap or ldaps URI, connects with every wait bounded and a cancel check polled, binds by
 * simple password or Kerberos GSSAPI, and runs searches. Connect must come before Bind and the
 * searches, which throw VelmoraError on failure and RunCancelled once the cancel check says yes. A
 * ConnectWatch shared by the caller, a connecting thread and libldap's connection callbacks bounds
 * the TLS handshake and lets a cancelled connect be left to AbandonedConnects. Searches go through
 * SendSearch and ReceiveSearch into a DirectoryEntrySink; Search pages by cookie, SearchEach keeps
 * many searches in flight, and a PageTally bounds both.
 */
#include "DirectoryClient.h"

#include "ServerWatch.h"
#include "VelmoraError.h"

#include <QRegularExpression>
#include <QSet>

#include <ldap.h>
#include <sasl/sasl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

// Watches one ldap_connect. libldap bounds the TCP connect by its network
// timeout but waits for the answers of a TLS handshake for ever, whatever its
// timeouts say; so once the TCP connection stands, the handshake gets the
// timeout too, after which the socket is shut down under libldap's feet.
//
// The connect itself runs on a thread of its own: a cancel while the TCP
// connect is still under way (no socket to shut down yet, a server that
// drops the packets) abandons it, and that thread frees the handle when
// libldap gives up.
struct ConnectWatch {
    // Guards every field below that the connecting thread, libldap's callbacks and the waiting
    // caller share; wake is signalled when fd or finished change.
    std::mutex mutex;
    std::condition_variable wake;
    // Socket of the TCP connection that stands, set by OnConnectionAdded and reset by
    // OnConnectionDeleted; -1 means there is no socket a cancel could shut down.
    int fd = -1;
    // Written together with result by the connecting thread once ldap_connect returns; result
    // keeps LDAP_OTHER until then.
    bool finished = false;
    int result = LDAP_OTHER;
    // Copied from the client's timeout by ConnectWithin before the connecting thread starts, so
    // OnConnectionAdded arms the handshake with it.
    std::chrono::milliseconds limit{0};
    ServerWatch handshake;  // armed while a TCP connection stands
    // Keeps what Disarm reported when libldap deleted a connection, so ConnectWithin still sees
    // that the handshake watch cut it after the socket is gone.
    bool fired = false;
    // Asked while connecting; a yes cuts the connection like the timeout.
    std::function<bool()> cancelled;
    // Set by WatchConnect when the cancel check said yes; Connect then throws RunCancelled even if
    // ldap_connect succeeded.
    bool cancelFired = false;
    bool abandoned = false;  // the connecting thread owns the handle now
    // Handed to libldap by address, so the watch must live as long as the handle; the shared_ptr
    // owners in Connect, ConnectWithin and AbandonedConnects keep it alive.
    ldap_conncb callbacks{};
};

namespace {

// Debian's bundle of the CAs the system trusts (package ca-certificates).
constexpr auto SystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// Put in front of the base DN by DirectoryMembersFilter to name the one group whose members are
// searched.
const QString MembersGroupPrefix = QStringLiteral("CN=VelmoraUsers,CN=Users,");

// Owners for libldap allocations, so every way out, throws included, frees them with libldap's own
// free function.
struct MessageDeleter {
    void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageDeleter>;

struct BervalDeleter {
    void operator()(berval* value) const { ber_bvfree(value); }
};
using BervalPtr = std::unique_ptr<berval, BervalDeleter>;

// Frees the whole null-ended array of controls that ldap_parse_result hands back, controls
// included.
struct ControlsDeleter {
    void operator()(LDAPControl** controls) const { ldap_controls_free(controls); }
};
using ControlsPtr = std::unique_ptr<LDAPControl*, ControlsDeleter>;

// Receives a string libldap allocates, such as a diagnostic message, and frees it with
// ldap_memfree; a null text reads as an empty QString.
struct LdapString {
    ~LdapString() { ldap_memfree(text); }
    QString Text() const { return text ? QString::fromUtf8(text) : QString(); }
    char* text = nullptr;
};

QString InvalidServerMessage(const QString& server)
{
    return QStringLiteral(
               "The directory server \"%1\" is not a valid address. Give a host name or "
               "address, host:port, ldap://host[:port] or ldaps://host[:port].")
        .arg(server);
}

// Accepts host names and IPv4 dotted quads alike: a letter, digit or underscore first, then also
// dots and hyphens. An empty host, a space, or a leading dot or hyphen fails, so "-dc1" and ".dc1"
// are refused.
bool IsHostName(const QString& host)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9._-]*)$"));
    return pattern.match(host).hasMatch();
}

bool IsIpv6Literal(const QString& host)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    return host.count(u':') >= 2 && pattern.match(host).hasMatch();
}

// One to five digits in 1..65535: "389" gives 389, while "", "0", "+80" and "70000" return false.
bool ParsePort(const QString& text, int& port)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(text).hasMatch())
        return false;
    port = text.toInt();
    return port >= 1 && port <= 65535;
}

// libldap's text for the code, the number in brackets, then the server's diagnostic when it sent
// one: "text (code): diagnostic".
QString ResultText(int code, const QString& diagnostic)
{
    QString text = QString::fromUtf8(ldap_err2string(code)) + QStringLiteral(" (%1)").arg(code);
    if (!diagnostic.isEmpty())
        text += QStringLiteral(": ") + diagnostic;
    return text;
}

// FNV-1a of the bytes with ASCII letters in lower case, without a copy.
std::size_t CaseBlindHash(QByteArrayView text)
{
    // The 64-bit FNV-1a offset basis and prime; only ASCII letters are folded, so DNs differing in
    // the case of other letters hash as different bytes.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        hash *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash);
}

// How often a wait asks whether the run was cancelled.
constexpr std::chrono::milliseconds CancelPollInterval(100);

// Four significant digits: 30000 ms gives "30", 2500 gives "2.5".
QString Seconds(int milliseconds)
{
    return QString::number(milliseconds / 1000.0, 'g', 4);
}

// libldap's callback once a TCP connection stands: records its socket and arms the handshake watch
// for limit, then wakes WatchConnect so that a cancel from now on shuts that socket down instead
// of abandoning the connect.
int OnConnectionAdded(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* context)
{
    auto* watch = static_cast<ConnectWatch*>(context->lc_arg);
    int fd = -1;
    ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
    {
        const std::lock_guard lock(watch->mutex);
        watch->fd = fd;
        watch->handshake.Arm(fd, watch->limit);
    }
    watch->wake.notify_all();
    return 0;
}

// Runs when libldap drops a connection; the socket is forgotten under the lock, so neither a
// cancel nor the watch acts on it afterwards.
void OnConnectionDeleted(LDAP*, Sockbuf*, ldap_conncb* context)
{
    auto* watch = static_cast<ConnectWatch*>(context->lc_arg);
    const std::lock_guard lock(watch->mutex);
    watch->fd = -1;
    // Its number may be reused at once: never shut down what comes next.
    watch->fired = watch->handshake.Disarm() || watch->fired;
}

// Points libldap's connection callbacks at this watch; the handle keeps the watch's address, so
// the watch must outlive it.
void WatchConnections(LDAP* ld, ConnectWatch& watch)
{
    watch.callbacks.lc_add = OnConnectionAdded;
    watch.callbacks.lc_del = OnConnectionDeleted;
    watch.callbacks.lc_arg = &watch;
    ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &watch.callbacks);
}

// Waits until the connect ends (the handshake watch shuts a connection
// that passes its deadline) or the run is cancelled; called with the
// watch's mutex held.
void WatchConnect(ConnectWatch& watch, std::unique_lock<std::mutex>& lock)
{
    // Polls the cancel check every CancelPollInterval while ldap_connect runs; each wait releases
    // the lock, so the callbacks and the connecting thread can set fd and finished meanwhile.
    while (!watch.finished) {
        if (watch.cancelled && watch.cancelled()) {
            watch.cancelFired = true;
            // With no socket yet nothing can end the TCP connect early, so it is abandoned;
            // otherwise the socket is shut down and the wait below collects ldap_connect's failing
            // result.
            if (watch.fd < 0) {
                watch.abandoned = true;
                watch.cancelled = nullptr;  // the run's check is not the connecting thread's to keep
                return;
            }
            ::shutdown(watch.fd, SHUT_RDWR);
            break;
        }
        watch.wake.wait_for(lock, CancelPollInterval);
    }
    // A shut-down socket ends the connect at once.
    watch.wake.wait(lock, [&watch] { return watch.finished; });
}

// The connects that cancelled runs left behind before their TCP connection
// stood. Each ends on its own within the network timeout set on its handle.
// The process, as it ends, waits a moment for those still going rather than
// pull libldap away beneath them, but no longer than ExitWait: a run stopped
// by SIGTERM must end at once, not after the network timeout.
class AbandonedConnects {
public:
    // The longest the process waits at exit for all abandoned connects together.
    static constexpr std::chrono::seconds ExitWait{1};

    // Runs at exit for the function-local static; one deadline is shared by all entries, so the
    // whole wait is at most ExitWait. Connects that finished are joined, the others detached so
    // the process can end.
    ~AbandonedConnects()
    {
        const auto deadline = std::chrono::steady_clock::now() + ExitWait;
        for (Abandoned& abandoned : connects_) {
            std::unique_lock lock(abandoned.watch->mutex);
            const bool finished = abandoned.watch->wake.wait_until(
                lock, deadline, [&abandoned] { return abandoned.watch->finished; });
            lock.unlock();
            if (finished)
                abandoned.thread.join();
            else
                abandoned.thread.detach();
        }
    }
    // First drops the entries whose connect has finished, joining their threads, so the list does
    // not grow with every cancelled run; then keeps the new thread with the watch its callbacks
    // still use.
    void Keep(std::thread thread, std::shared_ptr<ConnectWatch> watch)
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(connects_, [](Abandoned& abandoned) {
            std::unique_lock watchLock(abandoned.watch->mutex);
            const bool finished = abandoned.watch->finished;
            // ldap_destroy, all it may have left, calls back into the watch.
            watchLock.unlock();
            if (finished)
                abandoned.thread.join();
            return finished;
        });
        connects_.push_back({std::move(thread), std::move(watch)});
    }

private:
    // A connecting thread together with the watch it reports to; the shared_ptr keeps the watch
    // alive until that thread is done with it.
    struct Abandoned {
        std::thread thread;
        std::shared_ptr<ConnectWatch> watch;
    };
    std::mutex mutex_;
    std::vector<Abandoned> connects_;
};

// Built on first use and destroyed after main returns, which is when its destructor does the
// bounded wait.
AbandonedConnects& LeftBehind()
{
    static AbandonedConnects connects;
    return connects;
}

// ldap_connect with the handshake bounded; `timedOut` tells that the
// watch cut the connection. When the watch's cancel check says yes before
// the TCP connection stands, returns at once with watch->abandoned set: ld
// then belongs to the connecting thread, which destroys it.
int ConnectWithin(LDAP* ld, const std::shared_ptr<ConnectWatch>& watch, int timeoutMs, bool& timedOut)
{
    // Set before the thread starts, since OnConnectionAdded may run at once on the new thread.
    watch->limit = std::chrono::milliseconds(timeoutMs);
    // The lambda holds its own shared_ptr to the watch, so the watch survives for libldap's
    // callbacks even when the caller has abandoned the connect.
    std::thread connecting([ld, watch] {
        const int rc = ldap_connect(ld);
        std::unique_lock lock(watch->mutex);
        watch->finished = true;
        watch->result = rc;
        // Read under the same lock WatchConnect sets it under, and WatchConnect only sets it while
        // finished is false; so exactly one side, this thread or the caller, ends up destroying
        // ld.
        const bool abandoned = watch->abandoned;
        lock.unlock();
        watch->wake.notify_all();
        if (abandoned)
            ldap_destroy(ld);  // its callbacks still reach the watch this thread holds
    });
    std::unique_lock lock(watch->mutex);
    WatchConnect(*watch, lock);
    lock.unlock();
    // The thread is handed to LeftBehind instead of joined; Connect checks abandoned before it
    // looks at the returned code.
    if (watch->abandoned) {
        LeftBehind().Keep(std::move(connecting), watch);
        return LDAP_SERVER_DOWN;
    }
    // After the join the result is final and all callbacks have run; timedOut also counts a firing
    // that OnConnectionDeleted recorded before the socket went.
    connecting.join();
    timedOut = watch->handshake.Disarm() || watch->fired;
    return watch->result;
}

}  // namespace

QString DirectoryServerUri(const QString& server)
{
    QString rest = server.trimmed();
    QString scheme = QStringLiteral("ldap");
    int port = 389;
    bool explicitScheme = false;
    for (const auto& [prefix, name, defaultPort] :
         {std::tuple{QStringLiteral("ldap://"), QStringLiteral("ldap"), 389},
          std::tuple{QStringLiteral("ldaps://"), QStringLiteral("ldaps"), 636}}) {
        if (rest.startsWith(prefix, Qt::CaseInsensitive)) {
            rest = rest.mid(prefix.size());
            if (rest.endsWith(u'/'))
                rest.chop(1);
            scheme = name;
            port = defaultPort;
            explicitScheme = true;
            break;
        }
    }

    QString host;
    bool ipv6 = false;
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        if (close < 0)
            throw VelmoraError(InvalidServerMessage(server));
        host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty() && (!after.startsWith(u':') || !ParsePort(after.mid(1), port)))
            throw VelmoraError(InvalidServerMessage(server));
        ipv6 = true;
    } else if (!explicitScheme && rest.count(u':') >= 2) {
        host = rest;  // a bare IPv6 address: no port can follow it
        ipv6 = true;
    } else {
        // The first colon splits host and port: "dc1:" fails on its empty port and ":389" on its
        // empty host.
        const qsizetype colon = rest.indexOf(u':');
        host = colon < 0 ? rest : rest.left(colon);
        if (colon >= 0 && !ParsePort(rest.mid(colon + 1), port))
            throw VelmoraError(InvalidServerMessage(server));
    }
    if (ipv6 ? !IsIpv6Literal(host) : !IsHostName(host))
        throw VelmoraError(InvalidServerMessage(server));

    // The scheme is always written in lower case, which the case-sensitive "ldaps:" and "ldap:"
    // tests elsewhere rely on.
    return QStringLiteral("%1://%2:%3").arg(scheme, ipv6 ? QStringLiteral("[%1]").arg(host) : host).arg(port);
}

// Escapes the octets by libldap's filter-value rules, so that characters a filter gives meaning
// to, such as (, ), * and \, match literally as \xx escapes instead of changing the filter's
// structure. The input is only read despite the const_cast; the output is libldap's and is freed
// with ber_memfree after the copy.
QByteArray EscapedFilterOctets(QByteArrayView octets)
{
    berval in{static_cast<ber_len_t>(octets.size()), const_cast<char*>(octets.data())};
    berval escaped{0, nullptr};
    if (ldap_bv2escaped_filter_value(&in, &escaped) != LDAP_SUCCESS) {
        throw VelmoraError(
            QStringLiteral("Cannot build the directory filter for \"%1\".").arg(QString::fromUtf8(octets)));
    }
    QByteArray value(escaped.bv_val, static_cast<qsizetype>(escaped.bv_len));
    ber_memfree(escaped.bv_val);
    return value;
}

QByteArray EscapedFilterValue(const QString& text)
{
    return EscapedFilterOctets(text.toUtf8());
}

// People who are users and members of the one group, through nested groups too when chain is set.
QByteArray DirectoryGroupFilter(const QString& groupDN, bool chain)
{
    return DirectoryPeopleFilter("(objectCategory=user)", {groupDN}, chain);
}

// Example: people "(objectCategory=user)" and one group G without chain give
// "(&(objectCategory=user)(memberOf=G))"; two groups G and H give
// "(&(objectCategory=user)(|(memberOf=G)(memberOf=H)))". With no groups the filter is people alone
// inside "(&...)".
QByteArray DirectoryPeopleFilter(const QByteArray& people, const QStringList& groupDNs, bool chain)
{
    // The in-chain rule makes Active Directory follow nested groups itself.
    const QByteArray memberOf = chain ? "memberOf:1.2.840.113556.1.4.1941:=" : "memberOf=";
    QByteArray groups;
    for (const QString& group : groupDNs)
        groups += '(' + memberOf + EscapedFilterValue(group) + ')';
    if (groupDNs.size() > 1)
        groups = "(|" + groups + ')';
    return "(&" + people + groups + ')';
}

QByteArray DirectoryMembersFilter(const QString& baseDN)
{
    return DirectoryGroupFilter(MembersGroupPrefix + baseDN);
}

// Owns one libldap message, freed with ldap_msgfree when the Answer goes.
struct DirectoryClient::Answer {
    MessagePtr message;
};

DirectoryClient::DirectoryClient() = default;

// The password's bytes are overwritten after the handle is gone, before the buffer is freed.
DirectoryClient::~DirectoryClient()
{
    Close();
    password_.fill('\0');
}

void DirectoryClient::SetTargetHost(const QString& server)
{
    uri_ = DirectoryServerUri(server);
}

void DirectoryClient::SetUserName(const QString& userName)
{
    userName_ = userName;
}

// The old bytes are overwritten before the buffer is replaced; the simple bind sends the UTF-8
// bytes kept here.
void DirectoryClient::SetPassword(const QString& password)
{
    password_.fill('\0');
    password_ = password.toUtf8();
}

// Zero or negative picks DirectoryDefaultTimeoutMs; the value bounds each connect, handshake and
// answer.
void DirectoryClient::SetTimeout(int milliseconds)
{
    timeoutMs_ = milliseconds > 0 ? milliseconds : DirectoryDefaultTimeoutMs;
}

void DirectoryClient::SetCancelCheck(std::function<bool()> cancelled)
{
    cancelled_ = std::move(cancelled);
}

void DirectoryClient::SetTrustedCertificatesFile(const QString& path)
{
    caFile_ = path;
}

void DirectoryClient::SetStartTls(bool on)
{
    startTls_ = on;
}

void DirectoryClient::SetKerberos(bool on)
{
    kerberos_ = on;
}

// A negative limit becomes 0, which ReceiveSearch reads as no limit.
void DirectoryClient::SetMemberLimit(qint64 limit)
{
    memberLimit_ = std::max<qint64>(0, limit);
}

// NEWCTX comes last: it builds the handle's TLS context from the options set before it, so the
// demand and the CA file only take effect through it. An empty caFile_ means the system trust
// store.
void DirectoryClient::SetTlsOptions(const QString& step)
{
    // The certificate is always checked, whatever ldap.conf or ldaprc say.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const QByteArray caFile = (caFile_.isEmpty() ? QString::fromLatin1(SystemTrustStore) : caFile_).toUtf8();
    const int isServer = 0;
    int rc = LDAP_OPT_SUCCESS;
    if ((rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand)) != LDAP_OPT_SUCCESS
        || (rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, caFile.constData())) != LDAP_OPT_SUCCESS
        || (rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &isServer)) != LDAP_OPT_SUCCESS) {
        ThrowSessionError(
            step + QStringLiteral(" (TLS set-up with the trusted certificates of %1)").arg(QString::fromUtf8(caFile)),
            rc);
    }
}

void DirectoryClient::StartTls(const QString& step)
{
    const QString tlsStep = step + QStringLiteral(" (StartTLS)");
    SetTlsOptions(tlsStep);
    // libldap bounds the StartTLS answer by its operation timeout, but on a
    // blocking socket it would wait for the handshake's answers for ever;
    // a receive timeout on the socket turns that wait into its polled one.
    int fd = -1;
    ldap_get_option(ld_, LDAP_OPT_DESC, &fd);
    // Milliseconds split into seconds and microseconds: 30000 gives {30, 0}, 2500 gives {2,
    // 500000}.
    const timeval timeout{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    const int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
    // Zero timeouts put the socket back to waiting without limit, leaving later waits to
    // ldap_result's own bounds.
    if (fd >= 0) {
        const timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    if (rc != LDAP_SUCCESS) {
        // Never a fall-back to clear text: the connection is closed.
        LdapString diagnostic;
        ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic.text);
        const QString reason = ResultText(rc, diagnostic.Text());
        Close();
        throw VelmoraError(tlsStep
                           + QStringLiteral(": %1. The server must offer StartTLS with a certificate issued by a "
                                            "certificate authority in %2, valid today and naming the host as given; "
                                            "nothing was sent in clear text.")
                                 .arg(reason, caFile_.isEmpty() ? QString::fromLatin1(SystemTrustStore) : caFile_));
    }
}

// Leaves ld_ null, so calling it again, or from the destructor, does nothing.
void DirectoryClient::Close()
{
    if (ld_) {
        ldap_destroy(ld_);
        ld_ = nullptr;
    }
}

// Reads the handle's diagnostic when there is a handle; LDAP_SERVER_DOWN gets a plain-words hint
// added.
void DirectoryClient::ThrowSessionError(const QString& step, int code) const
{
    LdapString diagnostic;
    if (ld_)
        ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic.text);
    QString reason = ResultText(code, diagnostic.Text());
    if (code == LDAP_SERVER_DOWN)
        reason += QStringLiteral("; the connection to the server failed or was closed");
    throw VelmoraError(step + QStringLiteral(": ") + reason + u'.');
}

// Any earlier handle is closed and the referrals cleared first. The steps run in order:
// initialise, set the options, TLS options for ldaps, the watched connect, then StartTLS on plain
// ldap when asked.
void DirectoryClient::Connect()
{
    Close();
    referrals_.clear();
    if (uri_.isEmpty())
        throw VelmoraError(InvalidServerMessage(QString()));
    const QString step = QStringLiteral("Cannot connect to the directory server %1").arg(uri_);

    // On failure ld_ is nulled so that Close does not touch whatever libldap left there.
    int rc = ldap_initialize(&ld_, uri_.toUtf8().constData());
    if (rc != LDAP_SUCCESS) {
        ld_ = nullptr;
        ThrowSessionError(step, rc);
    }

    const int version = LDAP_VERSION3;
    const int deref = LDAP_DEREF_ALWAYS;
    const int noLimit = 0;
    const int noDebug = 0;
    const timeval timeout{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
    struct Option {
        int option;
        const void* value;
    };
    // Every wait must be bounded: libldap waits for ever unless both the
    // network timeout and the operation timeout are set.
    const Option options[] = {
        {LDAP_OPT_PROTOCOL_VERSION, &version},
        {LDAP_OPT_REFERRALS, LDAP_OPT_OFF},
        // A signal the program handles (velmora-sync's SIGTERM) must not
        // end a wait as if the server had gone.
        {LDAP_OPT_RESTART, LDAP_OPT_ON},
        {LDAP_OPT_DEREF, &deref},
        {LDAP_OPT_SIZELIMIT, &noLimit},
        {LDAP_OPT_TIMELIMIT, &noLimit},
        {LDAP_OPT_NETWORK_TIMEOUT, &timeout},
        {LDAP_OPT_TIMEOUT, &timeout},
        {LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_OFF},
        // Packet traces would show the bind's password: never, whatever
        // ldap.conf or the environment ask for.
        {LDAP_OPT_DEBUG_LEVEL, &noDebug},
    };
    // A failed option leaves ld_ set; the next Connect or the destructor closes it.
    for (const Option& option : options) {
        rc = ldap_set_option(ld_, option.option, option.value);
        if (rc != LDAP_OPT_SUCCESS)
            ThrowSessionError(step, rc);
    }

    if (uri_.startsWith(QStringLiteral("ldaps:")))
        SetTlsOptions(step);

    // libldap connects lazily; connect now so that a failure is the connect's.
    watch_ = std::make_shared<ConnectWatch>();
    watch_->cancelled = cancelled_;
    WatchConnections(ld_, *watch_);
    bool timedOut = false;
    rc = ConnectWithin(ld_, watch_, timeoutMs_, timedOut);
    // The connecting thread owns and destroys the handle now, so it is forgotten here, not closed.
    if (watch_->abandoned) {
        ld_ = nullptr;
        throw RunCancelled();
    }
    // Also asked after a normal return, so a cancel that arrived as the connect ended still ends
    // the run.
    if (watch_->cancelFired || (cancelled_ && cancelled_())) {
        Close();
        throw RunCancelled();
    }
    if (timedOut) {
        throw VelmoraError(step
                           + QStringLiteral(": the server did not complete the TLS handshake within %1 seconds.")
                                 .arg(Seconds(timeoutMs_)));
    }
    if (rc != LDAP_SUCCESS) {
        // libldap gives no reason when the certificate check fails; a
        // handshake without the check tells that case from an unreachable
        // server. It sends nothing but the handshake.
        if (uri_.startsWith(QStringLiteral("ldaps:")) && HandshakeWorksUnchecked()) {
            throw VelmoraError(step
                               + QStringLiteral(": the server's TLS certificate was refused. It must be "
                                                "issued by a certificate authority in %1, be valid today "
                                                "and name the host as given in the server field.")
                                     .arg(caFile_.isEmpty() ? QString::fromLatin1(SystemTrustStore) : caFile_));
        }
        ThrowSessionError(step, rc);
    }
    if (startTls_ && uri_.startsWith(QStringLiteral("ldap:")))
        StartTls(step);
}

// Opens a second, throw-away handle to the same URI with the certificate check set to never and
// the same bounds, and reports whether its connect and handshake succeed in time. Its watch has no
// cancel check, so ConnectWithin always joins its thread.
bool DirectoryClient::HandshakeWorksUnchecked() const
{
    auto watch = std::make_shared<ConnectWatch>();  // outlives the probe's handle, which calls it back
    LDAP* probe = nullptr;
    if (ldap_initialize(&probe, uri_.toUtf8().constData()) != LDAP_SUCCESS)
        return false;
    const int version = LDAP_VERSION3;
    const int never = LDAP_OPT_X_TLS_NEVER;
    const int isServer = 0;
    const timeval timeout{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
    bool connected = ldap_set_option(probe, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS
                     && ldap_set_option(probe, LDAP_OPT_NETWORK_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS
                     && ldap_set_option(probe, LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS
                     && ldap_set_option(probe, LDAP_OPT_X_TLS_REQUIRE_CERT, &never) == LDAP_OPT_SUCCESS
                     && ldap_set_option(probe, LDAP_OPT_X_TLS_NEWCTX, &isServer) == LDAP_OPT_SUCCESS;
    bool timedOut = false;
    if (connected) {
        WatchConnections(probe, *watch);
        connected = ConnectWithin(probe, watch, timeoutMs_, timedOut) == LDAP_SUCCESS && !timedOut;
    }
    ldap_destroy(probe);
    return connected;
}

// Waits until the answer, a deadline timeoutMs_ after the call, or a cancel. ldap_result returns 0
// when a slice passes, -1 on error, else the message type; a 30000 ms timeout means up to 300
// slices of 100 ms.
DirectoryClient::Answer DirectoryClient::WaitForAnswer(int messageId, const QString& step)
{
    // In short slices, so that a cancel is noticed while the server thinks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    LDAPMessage* message = nullptr;
    int rc = 0;
    while (rc == 0) {
        // A cancel abandons the request and closes the handle, so the next operation needs Connect
        // again.
        if (cancelled_ && cancelled_()) {
            ldap_abandon_ext(ld_, messageId, nullptr, nullptr);
            Close();
            throw RunCancelled();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // After the last slice left may be zero or less; the loop then ends with rc still 0.
        if (left.count() <= 0)
            break;
        const auto slice = std::min<std::chrono::microseconds>(left, CancelPollInterval);
        timeval timeout{static_cast<time_t>(slice.count() / 1000000),
                        static_cast<suseconds_t>(slice.count() % 1000000)};
        rc = ldap_result(ld_, messageId, LDAP_MSG_ONE, &timeout, &message);
    }
    // On the deadline the request is abandoned but the handle stays open.
    if (rc == 0) {
        ldap_abandon_ext(ld_, messageId, nullptr, nullptr);
        throw VelmoraError(
            QStringLiteral("%1: the server did not answer within %2 seconds.").arg(step, Seconds(timeoutMs_)));
    }
    // On -1 the reason is in the handle's result-code option.
    if (rc < 0) {
        int code = LDAP_OTHER;
        ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
        ThrowSessionError(step, code);
    }
    return Answer{MessagePtr(message)};
}

// Needs Connect first. passwordInClear_ is cleared first so a failed or Kerberos bind never keeps
// an earlier yes; it is set only after a simple bind succeeded with a non-empty password and no
// TLS.
void DirectoryClient::Bind()
{
    const QString step = QStringLiteral("The bind as \"%1\" to the directory server %2 failed").arg(userName_, uri_);
    if (!ld_)
        throw VelmoraError(step + QStringLiteral(": not connected."));
    passwordInClear_ = false;
    if (kerberos_) {
        KerberosBind(QStringLiteral("The Kerberos bind to the directory server %1 failed").arg(uri_));
        return;
    }
    const QByteArray name = userName_.toUtf8();
    berval credentials{static_cast<ber_len_t>(password_.size()), password_.data()};
    int messageId = 0;
    // Sent asynchronously so WaitForAnswer can bound the wait and notice a cancel.
    int rc = ldap_sasl_bind(ld_, name.constData(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &messageId);
    if (rc != LDAP_SUCCESS)
        ThrowSessionError(step, rc);

    Answer answer = WaitForAnswer(messageId, step);
    int code = LDAP_OTHER;
    LdapString diagnostic;
    // Freeing is left to the Answer (last argument 0), which owns the message.
    rc = ldap_parse_result(ld_, answer.message.get(), &code, nullptr, &diagnostic.text, nullptr, nullptr, 0);
    if (rc != LDAP_SUCCESS)
        ThrowSessionError(step, rc);
    if (code != LDAP_SUCCESS) {
        throw VelmoraError(QStringLiteral("The directory server %1 refused the bind as \"%2\": %3.")
                               .arg(uri_, userName_, ResultText(code, diagnostic.Text())));
    }
    passwordInClear_ = !password_.isEmpty() && !UsesTls();
}

// Either the URI is ldaps, or StartTLS took effect on the live handle.
bool DirectoryClient::UsesTls() const
{
    return uri_.startsWith(QStringLiteral("ldaps:")) || (ld_ && ldap_tls_inplace(ld_));
}

namespace {

// GSSAPI asks for nothing a person types; whatever the mechanism asks for
// (the authorisation name) takes its default.
int AnswerSaslDefaults(LDAP*, unsigned, void*, void* prompts)
{
    // Walks the prompts up to SASL_CB_LIST_END, giving each its default or an empty answer.
    for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt->id != SASL_CB_LIST_END; ++prompt) {
        const char* answer = prompt->defresult ? prompt->defresult : "";
        prompt->result = answer;
        prompt->len = static_cast<unsigned>(std::strlen(answer));
    }
    return LDAP_SUCCESS;
}

}  // namespace

// Binds with no DN through GSSAPI, so the credentials come from the Kerberos environment and
// password_ is not used.
void DirectoryClient::KerberosBind(const QString& step)
{
    // A SASL security layer signs (and seals) a plain connection, as domains
    // that require LDAP signing demand; inside TLS Active Directory refuses
    // one, and TLS protects the connection already.
    const char* properties = UsesTls() ? "maxssf=0" : "minssf=1";
    int rc = ldap_set_option(ld_, LDAP_OPT_X_SASL_SECPROPS, properties);
    // Kerberos names the server by the host name as given: no reverse lookup.
    if (rc == LDAP_OPT_SUCCESS)
        rc = ldap_set_option(ld_, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    if (rc != LDAP_OPT_SUCCESS)
        ThrowSessionError(step, rc);
    rc = ldap_sasl_interactive_bind_s(ld_, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, AnswerSaslDefaults,
                                      nullptr);
    if (rc != LDAP_SUCCESS) {
        LdapString diagnostic;
        ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic.text);
        throw VelmoraError(step
                           + QStringLiteral(": %1. Kerberos needs a ticket (kinit) or a client keytab "
                                            "(KRB5_CLIENT_KTNAME), and the server named by its host name.")
                                 .arg(ResultText(rc, diagnostic.Text())));
    }
}

// The SASL layer's strength as libldap reports it; 0 without a handle, when the option cannot be
// read, or with no layer.
int DirectoryClient::SaslSecurityStrength() const
{
    ber_len_t strength = 0;
    if (!ld_ || ldap_get_option(ld_, LDAP_OPT_X_SASL_SSF, &strength) != LDAP_OPT_SUCCESS)
        return 0;
    return int(strength);
}
namespace {

// The rootDSE's words about the server, and where its schema is.
class RootDseReader : public DirectoryEntrySink {
public:
    void BeginEntry(QByteArrayView) override {}
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) override
    {
        const auto is = [name](const char* wanted) {
            return name.compare(QByteArrayView(wanted), Qt::CaseInsensitive) == 0;
        };
        for (const QByteArrayView& value : values) {
            if (is("supportedCapabilities"))
                facts.ActiveDirectoryCapability =
                    facts.ActiveDirectoryCapability || value == QByteArrayView(ActiveDirectoryCapability);
            else if (is("vendorName"))
                facts.VendorName = QString::fromUtf8(value);
            else if (is("vendorVersion"))
                facts.VendorVersion = QString::fromUtf8(value);
            else if (is("objectClass"))
                facts.ObjectClasses << QString::fromUtf8(value);
            else if (is("subschemaSubentry"))
                subschema = value.toByteArray();
        }
    }
    void EndEntry() override {}
    void DiscardEntry() override {}

    RootDseFacts facts;
    QByteArray subschema;
};

// Whether the subschema's attribute types name sAMAccountName.
class SchemaReader : public DirectoryEntrySink {
public:
    void BeginEntry(QByteArrayView) override {}
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) override
    {
        if (name.compare(QByteArrayView("attributeTypes"), Qt::CaseInsensitive) != 0)
            return;
        static const QRegularExpression names(QStringLiteral("\\bNAME\\s*(\\([^)]*\\)|'[^']*')"));
        static const QRegularExpression login(QStringLiteral("'sAMAccountName'"),
                                              QRegularExpression::CaseInsensitiveOption);
        for (const QByteArrayView& value : values) {
            const QRegularExpressionMatch match = names.match(QString::fromUtf8(value));
            found = found || (match.hasMatch() && login.match(match.captured(1)).hasMatch());
        }
    }
    void EndEntry() override {}
    void DiscardEntry() override {}

    bool found = false;
};

}  // namespace

// A base search of the empty DN asking only for supportedCapabilities; any result code but success
// throws.
bool DirectoryClient::ServerIsActiveDirectory()
{
    RootDseReader rootDse;
    const QString step = QStringLiteral("Reading the capabilities of the directory server %1 failed").arg(uri_);
    if (!ld_)
        throw VelmoraError(step + QStringLiteral(": not connected."));
    const int messageId =
        SendSearch(step, QByteArray(""), Scope::Base, "(objectClass=*)", {"supportedCapabilities"}, nullptr);
    ReceiveSearch(messageId, step, rootDse, nullptr, nullptr, Accept::Success);
    return rootDse.facts.ActiveDirectoryCapability;
}

// Read turns true once the rootDSE search succeeded. Only for a server without the capability that
// names a subschema entry, a second base search reads its attributeTypes; NO_SUCH_OBJECT there
// leaves SchemaDefinesSamAccountName as found, false.
RootDseFacts DirectoryClient::ReadRootDse()
{
    const QString step = QStringLiteral("Reading the rootDSE of the directory server %1 failed").arg(uri_);
    if (!ld_)
        throw VelmoraError(step + QStringLiteral(": not connected."));
    RootDseReader rootDse;
    int messageId = SendSearch(step, QByteArray(""), Scope::Base, "(objectClass=*)",
                               {"supportedCapabilities", "vendorName", "vendorVersion", "objectClass",
                                "subschemaSubentry"},
                               nullptr);
    ReceiveSearch(messageId, step, rootDse, nullptr, nullptr, Accept::Success);
    RootDseFacts facts = rootDse.facts;
    facts.Read = true;
    if (facts.ActiveDirectoryCapability || rootDse.subschema.isEmpty())
        return facts;
    SchemaReader schema;
    messageId = SendSearch(step, rootDse.subschema, Scope::Base, "(objectClass=subschema)", {"attributeTypes"},
                           nullptr);
    ReceiveSearch(messageId, step, schema, nullptr, nullptr, Accept::Absent);
    facts.SchemaDefinesSamAccountName = schema.found;
    return facts;
}

// What one paged search has received so far, to tell a server that pages
// for ever (a repeating cookie, pages of entries sent before) from one that
// is merely large.
struct DirectoryClient::PageTally {
    // Every non-empty cookie received so far; Search refuses a repeat.
    QSet<QByteArray> cookies;
    // Only hashes are kept, so the memory does not hold the DN texts.
    std::unordered_set<std::size_t> dns;  // CaseBlindHash of the DNs
    QString what;
    // Counts entries over all pages, checked against memberLimit_.
    qint64 entries = 0;
    // inPage and newInPage count this page's entries and those whose DN was new; Search resets
    // both before each page.
    qint64 newInPage = 0;
    qint64 inPage = 0;
};

QString DirectoryClient::SearchStep(const QString& what, const QByteArray& base) const
{
    return QStringLiteral("The search for %1 under \"%2\" on %3 failed").arg(what, QString::fromUtf8(base), uri_);
}

void DirectoryClient::ThrowMemberLimit(const QString& what) const
{
    throw VelmoraError(QStringLiteral("The search for %1 on %2 was stopped: the server sent more than %3 entries, "
                                      "the most one search may bring ([AD] MaxMembers, --max-members).")
                           .arg(what, uri_)
                           .arg(memberLimit_));
}

// Builds the null-ended attribute list pointing into the caller's byte arrays, valid through this
// call, and a control list only when a page control is given. No size limit and no time limit are
// sent; the message id is for ReceiveSearch.
int DirectoryClient::SendSearch(const QString& step, const QByteArray& base, Scope scope, const QByteArray& filter,
                                const QList<QByteArray>& attributes, LDAPControl* pageControl)
{
    std::vector<char*> names;
    for (const QByteArray& name : attributes)
        names.push_back(const_cast<char*>(name.constData()));
    names.push_back(nullptr);
    LDAPControl* serverControls[] = {pageControl, nullptr};
    int messageId = 0;
    const int ldapScope = scope == Scope::Base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;
    const int rc = ldap_search_ext(ld_, base.constData(), ldapScope, filter.constData(), names.data(), 0,
                                   pageControl ? serverControls : nullptr, nullptr, nullptr, 0, &messageId);
    if (rc != LDAP_SUCCESS)
        ThrowSessionError(step, rc);
    return messageId;
}

// Reads answers for one message id until its search result. Entries go to result as BeginEntry, an
// AddAttribute per attribute, then EndEntry; references are kept in referrals_ unless accept is
// AnyResult. Returns true on success and false when accept lets a failure pass; other codes throw.
// With cookie, stores the paged-results cookie when the server sent one.
bool DirectoryClient::ReceiveSearch(int messageId, const QString& step, DirectoryEntrySink& result, PageTally* tally,
                                    QByteArray* cookie, Accept accept)
{
    // Reused for each attribute; the views point into libldap's value list and are valid only
    // during the AddAttribute call.
    std::vector<QByteArrayView> values;
    for (;;) {
        Answer answer = WaitForAnswer(messageId, step);
        LDAPMessage* message = answer.message.get();
        int rc = LDAP_SUCCESS;
        switch (ldap_msgtype(message)) {
        case LDAP_RES_SEARCH_ENTRY: {
            BerElement* ber = nullptr;
            berval dn{0, nullptr};
            rc = ldap_get_dn_ber(ld_, message, &ber, &dn);
            if (rc != LDAP_SUCCESS)
                ThrowSessionError(step + QStringLiteral(" (an entry could not be read)"), rc);
            std::unique_ptr<BerElement, void (*)(BerElement*)> berOwner(ber, [](BerElement* b) { ber_free(b, 0); });
            const QByteArrayView dnView(dn.bv_val, static_cast<qsizetype>(dn.bv_len));
            if (tally) {
                // The limit is checked before the entry reaches the sink, so at most memberLimit_
                // entries are passed on.
                if (memberLimit_ > 0 && ++tally->entries > memberLimit_)
                    ThrowMemberLimit(tally->what);
                ++tally->inPage;
                if (tally->dns.insert(CaseBlindHash(dnView)).second)
                    ++tally->newInPage;
            }
            result.BeginEntry(dnView);
            berval name{0, nullptr};
            berval* valueList = nullptr;
            // ldap_get_attribute_ber reports success with a null name after the last attribute,
            // which ends the loop.
            for (rc = ldap_get_attribute_ber(ld_, message, ber, &name, &valueList);
                 rc == LDAP_SUCCESS && name.bv_val != nullptr;
                 rc = ldap_get_attribute_ber(ld_, message, ber, &name, &valueList)) {
                values.clear();
                for (berval* value = valueList; value && value->bv_val; ++value)
                    values.emplace_back(value->bv_val, static_cast<qsizetype>(value->bv_len));
                result.AddAttribute(QByteArrayView(name.bv_val, static_cast<qsizetype>(name.bv_len)), values);
                ber_memfree(valueList);
                valueList = nullptr;
            }
            if (rc != LDAP_SUCCESS)
                ThrowSessionError(step + QStringLiteral(" (an entry could not be read)"), rc);
            result.EndEntry();
            break;
        }
        case LDAP_RES_SEARCH_REFERENCE: {
            char** uris = nullptr;
            if (accept != Accept::AnyResult && ldap_parse_reference(ld_, message, &uris, nullptr, 0) == LDAP_SUCCESS
                && uris) {
                for (char** uri = uris; *uri; ++uri)
                    referrals_ << QString::fromUtf8(*uri);
                ldap_memvfree(reinterpret_cast<void**>(uris));
            }
            break;
        }
        case LDAP_RES_SEARCH_RESULT: {
            int code = LDAP_OTHER;
            LdapString diagnostic;
            LDAPControl** returned = nullptr;
            rc = ldap_parse_result(ld_, message, &code, nullptr, &diagnostic.text, nullptr, &returned, 0);
            ControlsPtr returnedControls(returned);
            if (rc != LDAP_SUCCESS)
                ThrowSessionError(step, rc);
            // Absent lets only NO_SUCH_OBJECT pass, for a DN that is gone; AnyResult lets every
            // failing code pass.
            if ((code == LDAP_NO_SUCH_OBJECT && accept == Accept::Absent)
                || (code != LDAP_SUCCESS && accept == Accept::AnyResult))
                return false;
            if (code != LDAP_SUCCESS)
                throw VelmoraError(step + QStringLiteral(": ") + ResultText(code, diagnostic.Text()) + u'.');
            // Without a paged-results control in the answer the cookie is left untouched; Search
            // cleared it before the page, so the search ends.
            LDAPControl* page = cookie ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr) : nullptr;
            if (page) {
                berval value{0, nullptr};
                ber_int_t estimate = 0;
                rc = ldap_parse_pageresponse_control(ld_, page, &estimate, &value);
                if (rc != LDAP_SUCCESS)
                    ThrowSessionError(step + QStringLiteral(" (the paged-results answer could not be read)"), rc);
                *cookie = QByteArray(value.bv_val, static_cast<qsizetype>(value.bv_len));
                ber_memfree(value.bv_val);
            }
            return true;
        }
        default:
            // Any other message type is skipped and the loop waits again.
            break;  // not part of this search
        }
    }
}

// The referrals are cleared so that afterwards they hold only this search's references.
void DirectoryClient::Search(const QString& base, const QByteArray& filter, DirectoryEntries& result)
{
    QList<QByteArray> attributes;
    for (const char* name : RequestedAttributeNames)
        attributes << QByteArray(name);
    referrals_.clear();
    Search(QStringLiteral("the members of VelmoraUsers"), base.toUtf8(), Scope::Subtree, filter, attributes, result);
}

// Each round sends the search with a page control of DirectoryPageSize carrying the last cookie,
// none on the first round, and stops when the server sends no cookie. At 1000 per page, 2500
// entries take three rounds: cookie c1, cookie c2, then none.
void DirectoryClient::Search(const QString& what, const QByteArray& base, Scope scope, const QByteArray& filter,
                             const QList<QByteArray>& attributes, DirectoryEntrySink& result)
{
    const QString step = SearchStep(what, base);
    if (!ld_)
        throw VelmoraError(step + QStringLiteral(": not connected."));
    PageTally tally;
    tally.what = what;
    QByteArray cookie;
    for (;;) {
        LDAPControl* pageControl = nullptr;
        berval cookieValue{static_cast<ber_len_t>(cookie.size()), cookie.data()};
        int rc = ldap_create_page_control(ld_, DirectoryPageSize, cookie.isEmpty() ? nullptr : &cookieValue, 0,
                                          &pageControl);
        if (rc != LDAP_SUCCESS)
            ThrowSessionError(step, rc);
        // The control is encoded into the request when it is sent, so it is freed right after.
        std::unique_ptr<LDAPControl, void (*)(LDAPControl*)> controlOwner(pageControl, ldap_control_free);
        const int messageId = SendSearch(step, base, scope, filter, attributes, pageControl);
        controlOwner.reset();
        cookie.clear();
        tally.inPage = tally.newInPage = 0;
        ReceiveSearch(messageId, step, result, &tally, &cookie, Accept::Success);
        if (cookie.isEmpty())
            return;
        // Both would make the search go on for ever, holding ever more.
        if (tally.cookies.contains(cookie)) {
            throw VelmoraError(step
                               + QStringLiteral(": the server sent a paged-results cookie it had sent before, "
                                                "so the search would never end."));
        }
        // For example, a page of 1000 entries all sent before gives inPage 1000 and newInPage 0;
        // an empty page passes this test.
        if (tally.inPage > 0 && tally.newInPage == 0) {
            throw VelmoraError(step
                               + QStringLiteral(": the server sent a page holding only entries it had "
                                                "already sent, so the search would never end."));
        }
        tally.cookies.insert(cookie);
    }
}

// A sliding window: requests are sent ahead up to InFlight, answers read in sending order, and
// each answer read frees a slot refilled before the next read. With 150 requests, 64 go out, then
// one is read and one sent until all 150 are out, then the last 64 are read. One tally bounds the
// entries of all of them together.
void DirectoryClient::SearchEach(const QString& step, const QString& what, qsizetype count,
                                 const std::function<int(qsizetype)>& send, DirectoryEntrySink& result, Accept accept)
{
    // Enough requests in flight to keep the server busy on a fast network,
    // few enough that the answers waiting in libldap's queue stay small.
    constexpr qsizetype InFlight = 64;
    if (!ld_)
        throw VelmoraError(step + QStringLiteral(": not connected."));
    // Each search names a few entries; a server that streams more is bounded too.
    PageTally tally;
    tally.what = what;
    std::deque<int> sent;
    qsizetype next = 0;
    while (next < count || !sent.empty()) {
        while (next < count && static_cast<qsizetype>(sent.size()) < InFlight)
            sent.push_back(send(next++));
        const int messageId = sent.front();
        sent.pop_front();
        ReceiveSearch(messageId, step, result, &tally, nullptr, accept);
    }
}

// Each filter is one subtree search; with AnyResult a lookup that fails gives no entries and the
// others go on, and references are not kept.
void DirectoryClient::LookupEach(const QString& what, const QByteArray& base, const QList<QByteArray>& filters,
                                 const QList<QByteArray>& attributes, DirectoryEntrySink& result)
{
    const QString step = SearchStep(what, base);
    SearchEach(
        step, what, filters.size(),
        [&](qsizetype i) { return SendSearch(step, base, Scope::Subtree, filters[i], attributes, nullptr); }, result,
        Accept::AnyResult);
}

// Each DN is one base search with the filter; a DN that is gone gives no entries, other failures
// throw.
void DirectoryClient::ReadEach(const QString& what, const QList<QByteArray>& dns, const QByteArray& filter,
                               const QList<QByteArray>& attributes, DirectoryEntrySink& result)
{
    const QString step = QStringLiteral("Reading %1 from %2 failed").arg(what, uri_);
    SearchEach(
        step, what, dns.size(),
        [&](qsizetype i) { return SendSearch(step, dns[i], Scope::Base, filter, attributes, nullptr); }, result,
        Accept::Absent);
}

// Sends the unbind and frees the handle; ld_ is left null, so Close and later calls do nothing.
void DirectoryClient::Unbind()
{
    if (ld_) {
        ldap_unbind_ext(ld_, nullptr, nullptr);
        ld_ = nullptr;
    }
}
