#pragma once

#include "TestSupport.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// A private slapd on 127.0.0.1 for the directory tests, the benchmark and the
// demo: its own configuration and database in a temporary directory, the
// AD-like schema of tests/data/directory/ad-lite.schema, a free port, stopped
// by its PID. The reader account is subject to the size limit (the root DN is
// not), so searches bound as the reader show how the server limits them.
class SlapdTestServer {
public:
    struct Settings {
        QString suffix = QStringLiteral("DC=example,DC=test");
        // Entries of an unpaged search; paged searches get pages of up to 500
        // and no limit in total (as Active Directory's MaxPageSize).
        int sizeLimit = 500;
        // Both set: the server speaks TLS from the first byte (ldaps://).
        QString tlsCertificateFile;
        QString tlsKeyFile;
        // With the certificate: plain LDAP that offers StartTLS instead.
        bool startTls = false;
        // Also listen on [::1] (same port).
        bool listenIpv6 = false;
        // Debian's stock schemas (core, cosine, nis, inetorgperson) with the
        // ppolicy overlay, instead of the AD-like schema.
        bool stockSchema = false;
        // With the stock schemas: the memberof overlay (groupOfNames).
        bool memberOf = false;
    };

    SlapdTestServer();
    ~SlapdTestServer();
    SlapdTestServer(const SlapdTestServer&) = delete;
    SlapdTestServer& operator=(const SlapdTestServer&) = delete;

    // Loads the LDIF file with slapadd and starts slapd; throws on failure.
    void Start(const QString& ldifPath, const Settings& settings);
    void Start(const QString& ldifPath) { Start(ldifPath, Settings()); }
    void Stop();
    // Adds (or modifies) the entries of an LDIF file through the running
    // server as its root DN, so that overlays see them; throws on failure.
    void AddEntries(const QString& ldifPath);

    int Port() const { return port_; }
    qint64 Pid() const { return process_.Pid(); }
    bool IsRunning() const { return process_.IsRunning(); }
    // "127.0.0.1:<port>", as an operator types it into the server field.
    QString HostPort() const;
    // "ldap://127.0.0.1:<port>" (or ldaps://).
    QString Uri() const;
    QString WorkDirectory() const;

    static QString SchemaPath();
    // The small test domain (members, non-members, the reader account).
    static QString MembersLdifPath();
    // The stock-schema domain's people, and its groups (for AddEntries).
    static QString StockPeopleLdifPath();
    static QString StockGroupsLdifPath();
    static QString ReaderDn();
    static QString ReaderPassword();  // has non-ASCII characters on purpose
    static QString AdminDn();
    static QString AdminPassword();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    ServerProcess process_;
    int port_ = 0;
    bool tls_ = false;
};
