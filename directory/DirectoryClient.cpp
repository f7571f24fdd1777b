#include "DirectoryClient.h"

#include "ServerWatch.h"
#include "VelmoraError.h"

#include <QRegularExpression>

#include <ldap.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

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
    std::mutex mutex;
    std::condition_variable wake;
    int fd = -1;
    bool finished = false;
    int result = LDAP_OTHER;
    std::chrono::milliseconds limit{0};
    ServerWatch handshake;  // armed while a TCP connection stands
    bool fired = false;
    // Asked while connecting; a yes cuts the connection like the timeout.
    std::function<bool()> cancelled;
    bool cancelFired = false;
    bool abandoned = false;  // the connecting thread owns the handle now
    ldap_conncb callbacks{};
};

namespace {

// Debian's bundle of the CAs the system trusts (package ca-certificates).
constexpr auto SystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

const QString MembersGroupPrefix = QStringLiteral("CN=VelmoraUsers,CN=Users,");

struct MessageDeleter {
    void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageDeleter>;

struct BervalDeleter {
    void operator()(berval* value) const { ber_bvfree(value); }
};
using BervalPtr = std::unique_ptr<berval, BervalDeleter>;

struct ControlsDeleter {
    void operator()(LDAPControl** controls) const { ldap_controls_free(controls); }
};
using ControlsPtr = std::unique_ptr<LDAPControl*, ControlsDeleter>;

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

bool ParsePort(const QString& text, int& port)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(text).hasMatch())
        return false;
    port = text.toInt();
    return port >= 1 && port <= 65535;
}

QString ResultText(int code, const QString& diagnostic)
{
    QString text = QString::fromUtf8(ldap_err2string(code)) + QStringLiteral(" (%1)").arg(code);
    if (!diagnostic.isEmpty())
        text += QStringLiteral(": ") + diagnostic;
    return text;
}

// How often a wait asks whether the run was cancelled.
constexpr std::chrono::milliseconds CancelPollInterval(100);

QString Seconds(int milliseconds)
{
    return QString::number(milliseconds / 1000.0, 'g', 4);
}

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

void OnConnectionDeleted(LDAP*, Sockbuf*, ldap_conncb* context)
{
    auto* watch = static_cast<ConnectWatch*>(context->lc_arg);
    const std::lock_guard lock(watch->mutex);
    watch->fd = -1;
    // Its number may be reused at once: never shut down what comes next.
    watch->fired = watch->handshake.Disarm() || watch->fired;
}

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
    while (!watch.finished) {
        if (watch.cancelled && watch.cancelled()) {
            watch.cancelFired = true;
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

// ldap_connect with the handshake bounded; `timedOut` tells that the
// watch cut the connection. When the watch's cancel check says yes before
// the TCP connection stands, returns at once with watch->abandoned set: ld
// then belongs to the connecting thread, which destroys it.
int ConnectWithin(LDAP* ld, const std::shared_ptr<ConnectWatch>& watch, int timeoutMs, bool& timedOut)
{
    watch->limit = std::chrono::milliseconds(timeoutMs);
    std::thread connecting([ld, watch] {
        const int rc = ldap_connect(ld);
        std::unique_lock lock(watch->mutex);
        watch->finished = true;
        watch->result = rc;
        const bool abandoned = watch->abandoned;
        lock.unlock();
        watch->wake.notify_all();
        if (abandoned)
            ldap_destroy(ld);  // its callbacks still reach the watch this thread holds
    });
    std::unique_lock lock(watch->mutex);
    WatchConnect(*watch, lock);
    lock.unlock();
    if (watch->abandoned) {
        connecting.detach();
        return LDAP_SERVER_DOWN;
    }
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
        const qsizetype colon = rest.indexOf(u':');
        host = colon < 0 ? rest : rest.left(colon);
        if (colon >= 0 && !ParsePort(rest.mid(colon + 1), port))
            throw VelmoraError(InvalidServerMessage(server));
    }
    if (ipv6 ? !IsIpv6Literal(host) : !IsHostName(host))
        throw VelmoraError(InvalidServerMessage(server));

    return QStringLiteral("%1://%2:%3").arg(scheme, ipv6 ? QStringLiteral("[%1]").arg(host) : host).arg(port);
}

QByteArray DirectoryMembersFilter(const QString& baseDN)
{
    QByteArray groupDn = (MembersGroupPrefix + baseDN).toUtf8();
    berval in{static_cast<ber_len_t>(groupDn.size()), groupDn.data()};
    berval escaped{0, nullptr};
    if (ldap_bv2escaped_filter_value(&in, &escaped) != LDAP_SUCCESS)
        throw VelmoraError(QStringLiteral("Cannot build the directory filter for the base DN \"%1\".").arg(baseDN));
    QByteArray filter = "(&(objectCategory=user)(memberOf=" + QByteArray(escaped.bv_val, escaped.bv_len) + "))";
    ber_memfree(escaped.bv_val);
    return filter;
}

struct DirectoryClient::Answer {
    MessagePtr message;
};

DirectoryClient::DirectoryClient() = default;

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

void DirectoryClient::SetPassword(const QString& password)
{
    password_.fill('\0');
    password_ = password.toUtf8();
}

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

void DirectoryClient::Close()
{
    if (ld_) {
        ldap_destroy(ld_);
        ld_ = nullptr;
    }
}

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

void DirectoryClient::Connect()
{
    Close();
    referrals_.clear();
    if (uri_.isEmpty())
        throw VelmoraError(InvalidServerMessage(QString()));
    const QString step = QStringLiteral("Cannot connect to the directory server %1").arg(uri_);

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
    for (const Option& option : options) {
        rc = ldap_set_option(ld_, option.option, option.value);
        if (rc != LDAP_OPT_SUCCESS)
            ThrowSessionError(step, rc);
    }

    if (uri_.startsWith(QStringLiteral("ldaps:"))) {
        // The certificate is always checked, whatever ldap.conf or ldaprc say.
        const int demand = LDAP_OPT_X_TLS_DEMAND;
        const QByteArray caFile = (caFile_.isEmpty() ? QString::fromLatin1(SystemTrustStore) : caFile_).toUtf8();
        const int isServer = 0;
        if ((rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand)) != LDAP_OPT_SUCCESS
            || (rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, caFile.constData())) != LDAP_OPT_SUCCESS
            || (rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &isServer)) != LDAP_OPT_SUCCESS) {
            ThrowSessionError(step
                                  + QStringLiteral(" (TLS set-up with the trusted certificates of %1)")
                                        .arg(QString::fromUtf8(caFile)),
                              rc);
        }
    }

    // libldap connects lazily; connect now so that a failure is the connect's.
    watch_ = std::make_shared<ConnectWatch>();
    watch_->cancelled = cancelled_;
    WatchConnections(ld_, *watch_);
    bool timedOut = false;
    rc = ConnectWithin(ld_, watch_, timeoutMs_, timedOut);
    if (watch_->abandoned) {
        ld_ = nullptr;
        throw RunCancelled();
    }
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
}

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

DirectoryClient::Answer DirectoryClient::WaitForAnswer(int messageId, const QString& step)
{
    // In short slices, so that a cancel is noticed while the server thinks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    LDAPMessage* message = nullptr;
    int rc = 0;
    while (rc == 0) {
        if (cancelled_ && cancelled_()) {
            ldap_abandon_ext(ld_, messageId, nullptr, nullptr);
            Close();
            throw RunCancelled();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const auto slice = std::min<std::chrono::microseconds>(left, CancelPollInterval);
        timeval timeout{static_cast<time_t>(slice.count() / 1000000),
                        static_cast<suseconds_t>(slice.count() % 1000000)};
        rc = ldap_result(ld_, messageId, LDAP_MSG_ONE, &timeout, &message);
    }
    if (rc == 0) {
        ldap_abandon_ext(ld_, messageId, nullptr, nullptr);
        throw VelmoraError(
            QStringLiteral("%1: the server did not answer within %2 seconds.").arg(step, Seconds(timeoutMs_)));
    }
    if (rc < 0) {
        int code = LDAP_OTHER;
        ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
        ThrowSessionError(step, code);
    }
    return Answer{MessagePtr(message)};
}

void DirectoryClient::Bind()
{
    const QString step = QStringLiteral("The bind as \"%1\" to the directory server %2 failed").arg(userName_, uri_);
    if (!ld_)
        throw VelmoraError(step + QStringLiteral(": not connected."));
    const QByteArray name = userName_.toUtf8();
    berval credentials{static_cast<ber_len_t>(password_.size()), password_.data()};
    int messageId = 0;
    int rc = ldap_sasl_bind(ld_, name.constData(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &messageId);
    if (rc != LDAP_SUCCESS)
        ThrowSessionError(step, rc);

    Answer answer = WaitForAnswer(messageId, step);
    int code = LDAP_OTHER;
    LdapString diagnostic;
    rc = ldap_parse_result(ld_, answer.message.get(), &code, nullptr, &diagnostic.text, nullptr, nullptr, 0);
    if (rc != LDAP_SUCCESS)
        ThrowSessionError(step, rc);
    if (code != LDAP_SUCCESS) {
        throw VelmoraError(QStringLiteral("The directory server %1 refused the bind as \"%2\": %3.")
                               .arg(uri_, userName_, ResultText(code, diagnostic.Text())));
    }
}

void DirectoryClient::Search(const QString& base, const QByteArray& filter, DirectoryEntries& result)
{
    const QString step =
        QStringLiteral("The search for the members of VelmoraUsers under \"%1\" on %2 failed").arg(base, uri_);
    if (!ld_)
        throw VelmoraError(step + QStringLiteral(": not connected."));
    referrals_.clear();
    const QByteArray baseUtf8 = base.toUtf8();
    char* attributes[RequestedAttributeNames.size() + 1] = {};
    for (std::size_t i = 0; i < RequestedAttributeNames.size(); ++i)
        attributes[i] = const_cast<char*>(RequestedAttributeNames[i]);

    std::vector<QByteArrayView> values;
    BervalPtr cookie;
    do {
        LDAPControl* pageControl = nullptr;
        int rc = ldap_create_page_control(ld_, DirectoryPageSize, cookie.get(), 0, &pageControl);
        if (rc != LDAP_SUCCESS)
            ThrowSessionError(step, rc);
        LDAPControl* serverControls[] = {pageControl, nullptr};
        int messageId = 0;
        rc = ldap_search_ext(ld_, baseUtf8.constData(), LDAP_SCOPE_SUBTREE, filter.constData(), attributes, 0,
                             serverControls, nullptr, nullptr, 0, &messageId);
        ldap_control_free(pageControl);
        if (rc != LDAP_SUCCESS)
            ThrowSessionError(step, rc);
        cookie.reset();

        for (bool done = false; !done;) {
            Answer answer = WaitForAnswer(messageId, step);
            LDAPMessage* message = answer.message.get();
            switch (ldap_msgtype(message)) {
            case LDAP_RES_SEARCH_ENTRY: {
                BerElement* ber = nullptr;
                berval dn{0, nullptr};
                rc = ldap_get_dn_ber(ld_, message, &ber, &dn);
                if (rc != LDAP_SUCCESS)
                    ThrowSessionError(step + QStringLiteral(" (an entry could not be read)"), rc);
                std::unique_ptr<BerElement, void (*)(BerElement*)> berOwner(ber, [](BerElement* b) { ber_free(b, 0); });
                result.BeginEntry(QByteArrayView(dn.bv_val, static_cast<qsizetype>(dn.bv_len)));
                berval name{0, nullptr};
                berval* valueList = nullptr;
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
                if (ldap_parse_reference(ld_, message, &uris, nullptr, 0) == LDAP_SUCCESS && uris) {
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
                if (code != LDAP_SUCCESS)
                    throw VelmoraError(step + QStringLiteral(": ") + ResultText(code, diagnostic.Text()) + u'.');
                if (LDAPControl* page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr)) {
                    cookie.reset(static_cast<berval*>(ber_memcalloc(1, sizeof(berval))));
                    ber_int_t estimate = 0;
                    rc = ldap_parse_pageresponse_control(ld_, page, &estimate, cookie.get());
                    if (rc != LDAP_SUCCESS)
                        ThrowSessionError(step + QStringLiteral(" (the paged-results answer could not be read)"), rc);
                }
                done = true;
                break;
            }
            default:
                break;  // not part of this search
            }
        }
    } while (cookie && cookie->bv_len > 0);
}

void DirectoryClient::Unbind()
{
    if (ld_) {
        ldap_unbind_ext(ld_, nullptr, nullptr);
        ld_ = nullptr;
    }
}
