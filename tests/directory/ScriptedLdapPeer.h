/*
 * Starts a Python script as an LDAP peer for one named scenario and reads back what it received.
 * Start passes the scenario, a log path inside a private temporary directory and the accepted bind
 * name and password, then takes the port from the script's first stdout line. Server and Requests
 * are meaningful only after Start. Stop, also run by the destructor, ends the process by signal.
 */
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <stdexcept>

// The scripted LDAP peer (scripted_ldap_peer.py) for one scenario, stopped by PID.
class ScriptedPeer {
public:
    ~ScriptedPeer() { Stop(); }

    void Start(const QString& scenario)
    {
        logPath_ = dir_.filePath(QStringLiteral("requests.jsonl"));
        // Only stdout is read for the port line; the script's stderr goes straight to the test's
        // own output.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(VELMORA_SOURCE_DIR "/tests/directory/scripted_ldap_peer.py"), scenario, logPath_,
                        Login(), Password()});
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("cannot start the scripted LDAP peer");
        QElapsedTimer clock;
        clock.start();
        // Polls in 200 ms slices for a whole line, giving up after about 10 seconds in total.
        while (!process_.canReadLine() && clock.elapsed() < 10000)
            process_.waitForReadyRead(200);
        const QByteArray line = process_.readLine().trimmed();
        if (!line.startsWith("PORT "))
            throw std::runtime_error("the scripted LDAP peer did not report its port");
        // For "PORT 40123" this yields 40123; a rest that is not a number gives 0.
        port_ = line.mid(5).toInt();
    }

    void Stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        // A peer that ignores SIGTERM for 5 seconds is killed outright.
        if (!process_.waitForFinished(5000)) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished(5000);
        }
    }

    // The only name and password the peer accepts in a bind.
    static QString Login() { return QStringLiteral("CN=Пётр,DC=peer,DC=test"); }
    static QString Password() { return QStringLiteral("пароль-ß"); }

    QString Server() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

    // The requests the peer received, one JSON object each.
    QList<QJsonObject> Requests() const
    {
        QList<QJsonObject> requests;
        QFile file(logPath_);
        if (file.open(QIODevice::ReadOnly)) {
            while (!file.atEnd()) {
                const QByteArray line = file.readLine().trimmed();
                // Blank lines are skipped; a line that does not parse as JSON yields an empty
                // object.
                if (!line.isEmpty())
                    requests << QJsonDocument::fromJson(line).object();
            }
        }
        return requests;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString logPath_;
    int port_ = 0;
};
