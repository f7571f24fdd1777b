#pragma once

#include "RunOutputs.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// A log pane that keeps the lines appended to it.
class CapturingLogPane : public LogPane {
public:
    void AppendLine(const QString& line) override { lines << line; }
    QStringList lines;
};

// A message notifier that records the texts instead of showing a box.
class CapturingMessages : public MessageNotifier {
public:
    void ShowMessage(const QString& text) override { texts << text; }
    QStringList texts;
};

// A field of /proc/self/status (VmRSS:, VmHWM:, VmData:, ...) in KiB, or -1.
qint64 ProcessStatusKib(const char* key);

// A free TCP port on 127.0.0.1 (bound and released at once).
int FreeLoopbackPort();
// Whether a server accepts a TCP connection on 127.0.0.1:port.
bool AcceptsLoopbackConnections(int port);

// A file's whole content; empty when it cannot be read.
QByteArray FileBytes(const QString& path);
// The same as UTF-8 text.
QString FileText(const QString& path);

// Runs a program to its end; returns its standard output, or fails the
// calling test (QFAIL-style, by throwing) with its error output.
QByteArray RunToEnd(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                    int timeoutMs = 60000);

// Rows of a query on an open connection, each row's columns as text joined
// by '|' (NULL as "<null>"); throws std::runtime_error on failure.
QStringList QueryConnectionRows(class QSqlDatabase& db, const QString& sql);

// Rows of a query on a SQLite file, each row's columns as text joined by
// '|'; a NULL shows as "<null>" so that it cannot pass for an empty text.
QStringList QuerySqliteRows(const QString& path, const QString& sql);

// The whole content of a SQLite file as sqlite3's .dump writes it: two
// equal dumps mean nothing in the file changed.
QStringList QuerySqliteDump(const QString& path);

// Creates an empty SQLite user database from the shipped schema.
void CreateSqliteUserDatabase(const QString& path);

// Executes SQL statements (separated by ';' at line ends) on a SQLite file.
void ExecuteSqlite(const QString& path, const QString& statements);

// A server process started by a test and stopped by its PID.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void Start(const QString& program, const QStringList& arguments);
    qint64 Pid() const;
    bool IsRunning() const;
    // SIGTERM, then SIGKILL after timeoutMs.
    void Stop(int timeoutMs = 5000);

private:
    std::unique_ptr<QProcess> process_;
};

// Path of the shipped SQLite schema.
QString SqliteSchemaPath();
QString PostgresqlSchemaPath();

// A private PostgreSQL 15 server for one test program: its own cluster in a
// temp dir, listening on 127.0.0.1 at a free port (unix socket in the temp
// dir), password authentication over TCP. As root the server runs as the
// user postgres. Stopped by its PID (fast shutdown) on Stop() or destruction.
class PostgresTestServer {
public:
    PostgresTestServer();
    ~PostgresTestServer();
    PostgresTestServer(const PostgresTestServer&) = delete;
    PostgresTestServer& operator=(const PostgresTestServer&) = delete;

    // Throws std::runtime_error with the reason when the server cannot start.
    // extraSettings are "name=value" server settings (e.g. "fsync=off").
    void Start(const QStringList& extraSettings = {});
    void Stop();
    // Starts the stopped server again on the same data and port.
    void Restart();
    // Stops every process of the server where it stands (SIGSTOP), as a
    // hung host would, and lets them go on (SIGCONT).
    void Freeze();
    void Thaw();
    bool IsRunning() const;

    int Port() const { return port_; }
    QString User() const { return QStringLiteral("velmora"); }
    QString Password() const { return password_; }
    // postgresql://velmora:<password>@127.0.0.1:<port>/<database>
    QString Uri(const QString& database) const;

    // Creates an empty database; with the shipped schema when withSchema.
    void CreateDatabase(const QString& database, bool withSchema = true);
    // Executes SQL statements (separated by ';' at line ends) in a database.
    void Execute(const QString& database, const QString& statements);
    // Rows of a query in a database, as QueryConnectionRows gives them.
    QStringList Rows(const QString& database, const QString& sql);

private:
    struct Private;
    void OnConnection(const QString& database, const std::function<void(class QSqlDatabase& db)>& use);
    void Launch();
    void SignalAll(int signal);

    std::unique_ptr<Private> d_;
    int port_ = 0;
    QStringList extraSettings_;
    QString password_;
};

// Executes SQL statements (separated by ';' at line ends, "--" comment lines
// skipped) on an open connection; throws std::runtime_error on failure.
void ExecuteStatements(class QSqlDatabase& db, const QString& statements);
