/*
 * Runs a private slapd for tests. Start writes a slapd.conf into a fresh temporary directory and
 * loads the LDIF with slapadd. It then launches slapd on a probed loopback port and polls until it
 * accepts connections, trying up to five ports. Settings pick the AD-like or stock schemas, the
 * stock schemas' overlays, and the TLS mode. The tls_ and port_ values set in Start feed Uri,
 * HostPort and AddEntries.
 */
#include "SlapdTestServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <stdexcept>

namespace {

const QString SlapdProgram = QStringLiteral("/usr/sbin/slapd");
const QString SlapaddProgram = QStringLiteral("/usr/sbin/slapadd");

void WriteTextFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    // Throws both when opening fails and when the write is short.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        throw std::runtime_error(("cannot write " + path).toStdString());
}

QByteArray SlapdConfiguration(const QString& dir, const SlapdTestServer::Settings& settings)
{
    QByteArray conf;
    conf +=
        "include /etc/ldap/schema/core.schema\n"
        "include /etc/ldap/schema/cosine.schema\n";
    if (settings.stockSchema)
        conf += "include /etc/ldap/schema/nis.schema\n";
    conf += "include /etc/ldap/schema/inetorgperson.schema\n";
    // The AD-like schema is included after the stock schemas that precede it.
    if (!settings.stockSchema)
        conf += "include \"" + SlapdTestServer::SchemaPath().toUtf8() + "\"\n";
    conf += "pidfile \"" + (dir + QStringLiteral("/slapd.pid")).toUtf8() + "\"\n";
    conf += "argsfile \"" + (dir + QStringLiteral("/slapd.args")).toUtf8() + "\"\n";
    // Modules are loaded here, before the database and overlay lines that use them.
    conf += "modulepath /usr/lib/ldap\nmoduleload back_mdb\nloglevel none\n";
    if (settings.stockSchema)
        conf += "moduleload ppolicy\n";
    if (settings.memberOf)
        conf += "moduleload memberof\n";
    // Only the certificate decides; the key file is written as given, so both need to be set.
    if (!settings.tlsCertificateFile.isEmpty()) {
        conf += "TLSCertificateFile \"" + settings.tlsCertificateFile.toUtf8() + "\"\n";
        conf += "TLSCertificateKeyFile \"" + settings.tlsKeyFile.toUtf8() + "\"\n";
    }
    // Pages up to 500 (the client's page size) and no limit on a paged search
    // in total; an unpaged search stops at sizeLimit with sizeLimitExceeded.
    conf += QStringLiteral("sizelimit size.soft=%1 size.hard=%1 size.pr=500 size.prtotal=unlimited\n")
                .arg(settings.sizeLimit)
                .toUtf8();
    // Room for the largest benches' directories (a million members); the map
    // is reserved address space, the file grows with what it holds.
    conf += "database mdb\nmaxsize 8589934592\n";
    conf += "suffix \"" + settings.suffix.toUtf8() + "\"\n";
    conf += "rootdn \"" + SlapdTestServer::AdminDn().toUtf8() + "\"\n";
    conf += "rootpw \"" + SlapdTestServer::AdminPassword().toUtf8() + "\"\n";
    conf += "directory \"" + (dir + QStringLiteral("/db")).toUtf8() + "\"\n";
    if (settings.stockSchema) {
        conf += "index objectClass,uid,member,uniqueMember eq\n";
        if (settings.memberOf)
            conf += "index memberOf eq\n";
    } else {
        conf += "index objectClass,objectCategory,memberOf,sAMAccountName eq\n";
    }
    // Passwords can only be used to bind, never read; bound users read everything else, and
    // anonymous clients may only bind.
    conf +=
        "access to attrs=userPassword by self write by anonymous auth by * none\n"
        "access to * by users read by anonymous auth\n";
    // Overlays come after the database line so that they apply to this database.
    if (settings.stockSchema)
        conf += "overlay ppolicy\n";
    if (settings.memberOf)
        conf += "overlay memberof\n";
    return conf;
}

}  // namespace

SlapdTestServer::SlapdTestServer() = default;

SlapdTestServer::~SlapdTestServer()
{
    // Stopping first means slapd is gone before the temporary directory, a member destroyed after
    // process_, is removed.
    Stop();
}

QString SlapdTestServer::SchemaPath()
{
    return QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/directory/ad-lite.schema");
}

QString SlapdTestServer::MembersLdifPath()
{
    return QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/directory/members.ldif");
}

QString SlapdTestServer::StockPeopleLdifPath()
{
    return QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/directory/stock-people.ldif");
}

QString SlapdTestServer::StockGroupsLdifPath()
{
    return QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/directory/stock-groups.ldif");
}

QString SlapdTestServer::ReaderDn()
{
    return QStringLiteral("CN=Directory Reader,CN=Users,DC=example,DC=test");
}

QString SlapdTestServer::ReaderPassword()
{
    return QStringLiteral("Ключ-читателя-7");
}

QString SlapdTestServer::AdminDn()
{
    return QStringLiteral("CN=admin,DC=example,DC=test");
}

QString SlapdTestServer::AdminPassword()
{
    return QStringLiteral("admin-secret");
}

QString SlapdTestServer::HostPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString SlapdTestServer::Uri() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? QStringLiteral("ldaps") : QStringLiteral("ldap")).arg(port_);
}

QString SlapdTestServer::WorkDirectory() const
{
    return dir_ ? dir_->path() : QString();
}

void SlapdTestServer::Start(const QString& ldifPath, const Settings& settings)
{
    // A second Start stops the old server and replaces dir_, which deletes the old directory.
    Stop();
    if (!QFileInfo(SlapdProgram).isExecutable())
        throw std::runtime_error("slapd is not installed; scripts/install-deps installs it");
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid())
        throw std::runtime_error("cannot create a temporary directory for slapd");
    const QString dir = dir_->path();
    const QString conf = dir + QStringLiteral("/slapd.conf");
    QDir().mkpath(dir + QStringLiteral("/db"));
    WriteTextFile(conf, SlapdConfiguration(dir, settings));
    // Loads offline before slapd runs; -q is slapadd's quick mode, and ten minutes leaves room for
    // large LDIF files.
    RunToEnd(SlapaddProgram, {QStringLiteral("-f"), conf, QStringLiteral("-l"), ldifPath, QStringLiteral("-q")}, {},
             600000);

    tls_ = !settings.tlsCertificateFile.isEmpty() && !settings.startTls;
    // The free port may be taken between the probe and slapd's bind: retry.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        const QString scheme = tls_ ? QStringLiteral("ldaps") : QStringLiteral("ldap");
        QString url = QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(port_);
        if (settings.listenIpv6)
            url += QStringLiteral(" %1://[::1]:%2/").arg(scheme).arg(port_);
        // -d 0 keeps slapd in the foreground, so the PID is slapd's own.
        process_.Start(SlapdProgram, {QStringLiteral("-f"), conf, QStringLiteral("-h"), url, QStringLiteral("-d"),
                                      QStringLiteral("0")});
        QElapsedTimer clock;
        clock.start();
        // Polls every 20 ms for up to 20 s; the loop ends early when slapd exits, e.g. when the
        // port was taken, and the next attempt picks another port.
        while (process_.IsRunning() && clock.elapsed() < 20000) {
            if (AcceptsLoopbackConnections(port_))
                return;
            QThread::msleep(20);
        }
        process_.Stop();
    }
    // slapd's error output was forwarded to the test's standard error by ServerProcess.
    throw std::runtime_error("slapd did not start; see its error output above");
}

void SlapdTestServer::AddEntries(const QString& ldifPath)
{
    RunToEnd(QStringLiteral("/usr/bin/ldapadd"),
             {QStringLiteral("-x"), QStringLiteral("-H"), Uri(), QStringLiteral("-D"), AdminDn(), QStringLiteral("-w"),
              AdminPassword(), QStringLiteral("-f"), ldifPath},
             {}, 60000);
}

void SlapdTestServer::Stop()
{
    // Returns at once when nothing was started or slapd has already exited.
    process_.Stop();
}
