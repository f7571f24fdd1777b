#include "TestSupport.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QUuid>

#include <csignal>
#include <stdexcept>

int FreeLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port");
    return server.serverPort();
}

QByteArray RunToEnd(const QString& program, const QStringList& arguments, const QByteArray& input,
                    int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        throw std::runtime_error(("cannot start " + program).toStdString());
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        throw std::runtime_error(("timed out: " + program).toStdString());
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error((program + " " + arguments.join(u' ') + " failed: "
                                  + QString::fromLocal8Bit(process.readAllStandardError()))
                                     .toStdString());
    }
    return process.readAllStandardOutput();
}

QString SqliteSchemaPath()
{
    return QStringLiteral(VELMORA_SOURCE_DIR "/userdb/schema/sqlite.sql");
}

QString PostgresqlSchemaPath()
{
    return QStringLiteral(VELMORA_SOURCE_DIR "/userdb/schema/postgresql.sql");
}

void ExecuteSqlite(const QString& path, const QString& statements)
{
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        // Statements end with ';' at a line end; strip comment lines first.
        QString text;
        for (const QString& line : statements.split(u'\n')) {
            if (!line.trimmed().startsWith(QStringLiteral("--")))
                text += line + u'\n';
        }
        for (const QString& statement : text.split(QStringLiteral(";\n"))) {
            QString trimmed = statement.trimmed();
            if (trimmed.endsWith(u';'))
                trimmed.chop(1);
            if (trimmed.isEmpty())
                continue;
            QSqlQuery query(db);
            if (!query.exec(trimmed))
                throw std::runtime_error((trimmed + ": " + query.lastError().text()).toStdString());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void CreateSqliteUserDatabase(const QString& path)
{
    QFile schema(SqliteSchemaPath());
    if (!schema.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the SQLite schema");
    ExecuteSqlite(path, QString::fromUtf8(schema.readAll()));
}

ServerProcess::~ServerProcess()
{
    Stop();
}

void ServerProcess::Start(const QString& program, const QStringList& arguments)
{
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(program, arguments);
    if (!process_->waitForStarted(10000))
        throw std::runtime_error(("cannot start " + program).toStdString());
}

qint64 ServerProcess::Pid() const
{
    return process_ ? process_->processId() : 0;
}

bool ServerProcess::IsRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

void ServerProcess::Stop(int timeoutMs)
{
    if (!IsRunning())
        return;
    ::kill(static_cast<pid_t>(process_->processId()), SIGTERM);
    if (!process_->waitForFinished(timeoutMs)) {
        ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
        process_->waitForFinished(timeoutMs);
    }
}
