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

// A pending-event pump that counts its calls and may run a hook.
class CountingEventPump : public PendingEventPump {
public:
    void ProcessPendingEvents() override
    {
        ++calls;
        if (hook)
            hook();
    }
    int calls = 0;
    std::function<void()> hook;
};

// A free TCP port on 127.0.0.1 (bound and released at once).
int FreeLoopbackPort();

// Runs a program to its end; returns its standard output, or fails the
// calling test (QFAIL-style, by throwing) with its error output.
QByteArray RunToEnd(const QString& program, const QStringList& arguments,
                    const QByteArray& input = {}, int timeoutMs = 60000);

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
