/*
 * Helpers shared by tests: loopback port probing, file reading, running a program to its end,
 * SQLite and PostgreSQL setup and queries, and wrappers around long-running server processes.
 * ServerProcess starts a program with its error output forwarded. Its Stop sends SIGTERM and then
 * SIGKILL, and afterwards waits for the program's descendants. PostgresTestServer creates a
 * cluster with initdb in a temporary directory, launches postgres on a free port and waits until a
 * login works. It runs SQL on throwaway named connections that are removed afterwards. Both SQL
 * paths split text the same way: comment lines are dropped, then the text is cut where ';' ends a
 * line.
 */
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <vector>

#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

bool AcceptsLoopbackConnections(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    // Each probe waits 200 ms; abort drops the connection without a graceful close.
    const bool connected = socket.waitForConnected(200);
    socket.abort();
    return connected;
}

// Port 0 lets the system pick; the listener closes on return, so the port is only likely free and
// another process may take it first, which is why slapd's Start retries.
int FreeLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port");
    return server.serverPort();
}

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString FileText(const QString& path)
{
    return QString::fromUtf8(FileBytes(path));
}

QByteArray RunToEnd(const QString& program, const QStringList& arguments, const QByteArray& input, int timeoutMs)
{
    QProcess process;
    // The one timeout covers both starting and finishing.
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        throw std::runtime_error(("cannot start " + program).toStdString());
    if (!input.isEmpty())
        process.write(input);
    // Closing standard input lets programs that read to its end finish even when no input is
    // given.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        throw std::runtime_error(("timed out: " + program).toStdString());
    }
    // A crash or a nonzero exit throws with the command line and its error output; otherwise only
    // standard output is returned.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error((program + " " + arguments.join(u' ')
                                  + " failed: " + QString::fromLocal8Bit(process.readAllStandardError()))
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
    // A unique connection name keeps this connection apart from any other; the inner block
    // destroys the handle before removeDatabase, which Qt needs for a clean removal.
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        // Statements end with ';' at a line end; strip comment lines first.
        QString text;
        // Only whole comment lines are dropped. Example: "CREATE TABLE a(x);\n-- note\nCREATE
        // TABLE b(y);" gives two statements, while a ';' inside a line does not split.
        for (const QString& line : statements.split(u'\n')) {
            if (!line.trimmed().startsWith(QStringLiteral("--")))
                text += line + u'\n';
        }
        for (const QString& statement : text.split(QStringLiteral(";\n"))) {
            QString trimmed = statement.trimmed();
            // Removes a ';' that the split left at the end of a piece.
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

// With key "VmRSS:" and the line "VmRSS:   12345 kB" this returns 12345; it returns -1 when the
// file is unreadable or the key is absent.
qint64 ProcessStatusKib(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(static_cast<qsizetype>(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Each row becomes its columns joined by '|', with NULL as <null>: (1, NULL, a) gives
// "1|<null>|a". A failed query throws with its SQL.
QStringList QueryConnectionRows(QSqlDatabase& db, const QString& sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        throw std::runtime_error((sql + ": " + query.lastError().text()).toStdString());
    QStringList rows;
    while (query.next()) {
        QStringList columns;
        for (int i = 0; i < query.record().count(); ++i) {
            const QVariant value = query.value(i);
            columns << (value.isNull() ? QStringLiteral("<null>") : value.toString());
        }
        rows << columns.join(u'|');
    }
    return rows;
}

QStringList QuerySqliteRows(const QString& path, const QString& sql)
{
    QStringList rows;
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        rows = QueryConnectionRows(db, sql);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

QStringList QuerySqliteDump(const QString& path)
{
    // The sqlite3 command-line tool's dump, one entry per nonempty line.
    return QString::fromUtf8(RunToEnd(QStringLiteral("sqlite3"), {path, QStringLiteral(".dump")}))
        .split(u'\n', Qt::SkipEmptyParts);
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
    // The server's error output goes to the test's own, so its messages show next to a failure.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(program, arguments);
    if (!process_->waitForStarted(10000))
        throw std::runtime_error(("cannot start " + program).toStdString());
}

qint64 ServerProcess::Pid() const
{
    // Before Start there is no process, and 0 is returned.
    return process_ ? process_->processId() : 0;
}

bool ServerProcess::IsRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

namespace {

// The processes below this one now (Linux lists the children of each of its
// threads).
std::vector<pid_t> Descendants(pid_t pid)
{
    std::vector<pid_t> found;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pending.back()));
        pending.pop_back();
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task + QStringLiteral("/children")));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& child : children.readAll().split(' ')) {
                bool ok = false;
                const pid_t id = child.trimmed().toInt(&ok);
                if (ok && id > 0) {
                    found.push_back(id);
                    pending.push_back(id);
                }
            }
        }
    }
    return found;
}

}  // namespace

void ServerProcess::Stop(int timeoutMs)
{
    if (!IsRunning())
        return;
    const auto pid = static_cast<pid_t>(process_->processId());
    // Collected before signalling, because once the server exits its children no longer appear
    // under its PID.
    const std::vector<pid_t> helpers = Descendants(pid);
    ::kill(pid, SIGTERM);
    // SIGTERM gets timeoutMs; only then is SIGKILL sent, with another timeoutMs to end.
    if (!process_->waitForFinished(timeoutMs)) {
        ::kill(pid, SIGKILL);
        process_->waitForFinished(timeoutMs);
    }
    // A server's helper processes end with it, and until then may still
    // write into its folders, which would then outlive the test: wait for
    // them (they are not ours to signal).
    QElapsedTimer clock;
    clock.start();
    for (const pid_t helper : helpers) {
        // kill with signal 0 only tests that the process exists; one clock bounds the total wait
        // for all helpers by timeoutMs.
        while (::kill(helper, 0) == 0 && clock.elapsed() < timeoutMs)
            QThread::msleep(50);
    }
}

// ---- PostgreSQL test server ----

namespace {

const QString PostgresBinDir = QStringLiteral("/usr/lib/postgresql/15/bin");

// Drops lines whose first non-blank characters are --; comments after code on a line stay.
QString SplitSqlComments(const QString& statements)
{
    QString text;
    for (const QString& line : statements.split(u'\n')) {
        if (!line.trimmed().startsWith(QStringLiteral("--")))
            text += line + u'\n';
    }
    return text;
}

}  // namespace

// Each statement runs as its own query and no transaction is opened here, so statements before a
// failing one stay applied.
void ExecuteStatements(QSqlDatabase& db, const QString& statements)
{
    for (const QString& statement : SplitSqlComments(statements).split(QStringLiteral(";\n"))) {
        QString trimmed = statement.trimmed();
        if (trimmed.endsWith(u';'))
            trimmed.chop(1);
        if (trimmed.isEmpty())
            continue;
        QSqlQuery query(db);
        if (!query.exec(trimmed))
            throw std::runtime_error((trimmed + ": " + query.lastError().text()).toStdString());
    }
}

struct PostgresTestServer::Private {
    QTemporaryDir dir;
    QProcess server;
    // Decided once at construction: as root, every PostgreSQL program runs as postgres.
    bool asPostgresUser = ::geteuid() == 0;

    // Runs a PostgreSQL program, as the user postgres when we are root.
    QPair<QString, QStringList> Command(const QString& program, const QStringList& arguments) const
    {
        const QString path = PostgresBinDir + u'/' + program;
        // runuser -u postgres -- <program> <arguments>, because PostgreSQL refuses to run its
        // server as root.
        if (!asPostgresUser)
            return {path, arguments};
        return {QStringLiteral("runuser"),
                QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), path} + arguments};
    }

    qint64 PostmasterPid() const
    {
        QFile pidFile(dir.filePath(QStringLiteral("data/postmaster.pid")));
        if (!pidFile.open(QIODevice::ReadOnly))
            return 0;
        // The first line of postmaster.pid is the postmaster's PID; a missing file gives 0.
        return pidFile.readLine().trimmed().toLongLong();
    }
};

PostgresTestServer::PostgresTestServer()
    : d_(std::make_unique<Private>())
{
}

PostgresTestServer::~PostgresTestServer()
{
    Stop();
}

void PostgresTestServer::Start(const QStringList& extraSettings)
{
    if (!QFileInfo(PostgresBinDir + QStringLiteral("/postgres")).isExecutable())
        throw std::runtime_error("PostgreSQL 15 is not installed (" + PostgresBinDir.toStdString()
                                 + "); scripts/install-deps installs it");
    if (!d_->dir.isValid())
        throw std::runtime_error("cannot create a temporary directory for PostgreSQL");
    if (d_->asPostgresUser) {
        const passwd* postgres = ::getpwnam("postgres");
        if (postgres == nullptr)
            throw std::runtime_error("there is no user postgres to run the test server");
        // postgres must own the directory to create the data directory and the socket inside it.
        if (::chown(QFile::encodeName(d_->dir.path()).constData(), postgres->pw_uid, postgres->pw_gid) != 0)
            throw std::runtime_error("cannot hand the temporary directory to the user postgres");
    }
    // A new random password per server, pw- followed by hex digits.
    password_ = QStringLiteral("pw-%1").arg(QRandomGenerator::system()->generate64(), 0, 16);
    const QString passwordFile = d_->dir.filePath(QStringLiteral("pwfile"));
    {
        QFile file(passwordFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(password_.toUtf8() + '\n') < 0)
            throw std::runtime_error("cannot write the PostgreSQL password file");
    }
    if (d_->asPostgresUser) {
        const passwd* postgres = ::getpwnam("postgres");
        // Already checked for null above, so the second lookup is expected to succeed.
        if (::chown(QFile::encodeName(passwordFile).constData(), postgres->pw_uid, postgres->pw_gid) != 0)
            throw std::runtime_error("cannot hand the password file to the user postgres");
    }
    const QString dataDir = d_->dir.filePath(QStringLiteral("data"));
    // The superuser is User() with the file's password; TCP logins need SCRAM, socket logins are
    // trusted, and --no-sync skips flushing to disk.
    const auto initdb = d_->Command(
        QStringLiteral("initdb"),
        {QStringLiteral("-D"), dataDir, QStringLiteral("-U"), User(), QStringLiteral("--pwfile=") + passwordFile,
         QStringLiteral("--auth-host=scram-sha-256"), QStringLiteral("--auth-local=trust"), QStringLiteral("-E"),
         QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync")});
    RunToEnd(initdb.first, initdb.second, {}, 120000);

    // The port is chosen once and kept across Restart, so Uri stays valid.
    port_ = FreeLoopbackPort();
    extraSettings_ = extraSettings;
    Launch();
}

void PostgresTestServer::Freeze()
{
    // SIGSTOP suspends the postmaster and its direct children, so clients hang rather than fail
    // until Thaw sends SIGCONT.
    SignalAll(SIGSTOP);
}

void PostgresTestServer::Thaw()
{
    SignalAll(SIGCONT);
}

void PostgresTestServer::SignalAll(int signal)
{
    const qint64 postmaster = d_->PostmasterPid();
    if (postmaster <= 0)
        throw std::runtime_error("the PostgreSQL test server has no postmaster");
    // The postmaster and its children: the backends, the writers.
    QProcess children;
    // pgrep -P lists direct children only, gathered before the postmaster is signalled.
    children.start(QStringLiteral("pgrep"), {QStringLiteral("-P"), QString::number(postmaster)});
    children.waitForFinished(10000);
    ::kill(static_cast<pid_t>(postmaster), signal);
    for (const QByteArray& line : children.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            ::kill(static_cast<pid_t>(line.trimmed().toLongLong()), signal);
    }
}

void PostgresTestServer::Restart()
{
    Stop();
    // Reuses the data directory, port and extra settings from Start.
    Launch();
}

void PostgresTestServer::Launch()
{
    const QString dataDir = d_->dir.filePath(QStringLiteral("data"));
    // The socket goes into the temporary directory and TCP listens on loopback only; each extra
    // setting is passed as its own -c.
    QStringList arguments{
        QStringLiteral("-D"), dataDir,        QStringLiteral("-p"), QString::number(port_),
        QStringLiteral("-k"), d_->dir.path(), QStringLiteral("-c"), QStringLiteral("listen_addresses=127.0.0.1")};
    for (const QString& setting : extraSettings_)
        arguments << QStringLiteral("-c") << setting;
    const auto postgres = d_->Command(QStringLiteral("postgres"), arguments);
    d_->server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Should the test die, the server goes with it instead of lingering.
    d_->server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    d_->server.start(postgres.first, postgres.second);
    if (!d_->server.waitForStarted(10000))
        throw std::runtime_error("cannot start postgres");

    // Ready when a client can log in.
    QElapsedTimer waited;
    waited.start();
    const QString name = QUuid::createUuid().toString();
    bool ready = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(port_);
        db.setUserName(User());
        db.setPassword(password_);
        db.setDatabaseName(QStringLiteral("postgres"));
        // Tries to log in every 100 ms for up to 30 s and gives up early when the server exits.
        while (!ready && waited.elapsed() < 30000 && IsRunning()) {
            ready = db.open();
            if (!ready)
                QThread::msleep(100);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!ready) {
        // Stopped before throwing so that a failed start leaves no server running.
        Stop();
        throw std::runtime_error("the PostgreSQL test server did not become ready");
    }
}

bool PostgresTestServer::IsRunning() const
{
    return d_->server.state() != QProcess::NotRunning;
}

void PostgresTestServer::Stop()
{
    if (!IsRunning())
        return;
    // The postmaster's own PID (the process we started may be runuser);
    // SIGINT is the fast shutdown that does not wait for clients.
    const qint64 pid = d_->PostmasterPid();
    // Falls back to the started process when postmaster.pid is not there.
    const qint64 target = pid > 0 ? pid : d_->server.processId();
    ::kill(static_cast<pid_t>(target), SIGINT);
    // Fast shutdown gets 20 s, SIGQUIT 5 s, and then the started process is killed.
    if (!d_->server.waitForFinished(20000)) {
        ::kill(static_cast<pid_t>(target), SIGQUIT);
        if (!d_->server.waitForFinished(5000)) {
            ::kill(static_cast<pid_t>(d_->server.processId()), SIGKILL);
            d_->server.waitForFinished(5000);
        }
    }
}

QString PostgresTestServer::Uri(const QString& database) const
{
    return QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/%4").arg(User(), password_).arg(port_).arg(database);
}

void PostgresTestServer::CreateDatabase(const QString& database, bool withSchema)
{
    // The quotes keep the name's case; the schema then runs on the new database, not on postgres.
    Execute(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE \"%1\";\n").arg(database));
    if (withSchema) {
        QFile schema(PostgresqlSchemaPath());
        if (!schema.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the PostgreSQL schema");
        Execute(database, QString::fromUtf8(schema.readAll()));
    }
}

void PostgresTestServer::Execute(const QString& database, const QString& statements)
{
    OnConnection(database, [&statements](QSqlDatabase& db) { ExecuteStatements(db, statements); });
}

QStringList PostgresTestServer::Rows(const QString& database, const QString& sql)
{
    QStringList rows;
    OnConnection(database, [&rows, &sql](QSqlDatabase& db) { rows = QueryConnectionRows(db, sql); });
    return rows;
}

void PostgresTestServer::OnConnection(const QString& database, const std::function<void(QSqlDatabase& db)>& use)
{
    const QString name = QUuid::createUuid().toString();
    std::exception_ptr failure;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(port_);
        db.setUserName(User());
        db.setPassword(password_);
        db.setDatabaseName(database);
        // A failure is held until the handle is destroyed and the connection removed, then
        // rethrown, so a throwing callback leaves no registered connection.
        try {
            if (!db.open())
                throw std::runtime_error(db.lastError().text().toStdString());
            use(db);
        } catch (...) {
            failure = std::current_exception();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (failure)
        std::rethrow_exception(failure);
}
