#include "UserDatabase.h"

#include "LoginPasswordMask.h"
#include "ServerCopy.h"
#include "SqliteRows.h"
#include "StatementFaults.h"

#include "DatabaseUri.h"
#include "ServerWatch.h"
#include "VelmoraError.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QUrl>
#include <QtDebug>

#include <atomic>

#include <libpq-fe.h>

namespace {

std::atomic<quint64> connectionCounter{0};

// Seconds libpq may spend reaching the server before the run fails.
constexpr int PostgresqlConnectTimeoutSeconds = 10;

// libpq's conninfo syntax: single quotes, backslash escapes.
QString QuoteConnValue(const QString& value)
{
    QString quoted = value;
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'\'', QStringLiteral("\\'"));
    return u'\'' + quoted + u'\'';
}

bool IsSqliteBusy(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // SQLITE_BUSY and SQLITE_LOCKED with any extended code.
    return ok && ((code & 0xff) == 5 || (code & 0xff) == 6);
}

// PostgreSQL's lock_not_available: a lock wait ran past lock_timeout.
bool IsPostgresLockTimeout(const QSqlError& error)
{
    return error.nativeErrorCode() == QLatin1String("55P03");
}

// A literal for a name the program itself chose (never outside input).
QString QuoteText(const QString& text)
{
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

// A name the program itself chose, as an SQL identifier (both engines).
QString QuoteName(const QString& name)
{
    QString quoted = name;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

// libpq's connection under a PostgreSQL driver; null for SQLite.
PGconn* ServerConnection(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant handle = db.driver()->handle();
    const QByteArray type = handle.typeName();
    if (type != "pg_conn*" && type != "PGconn*")
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

}  // namespace

UserDatabase::Statement::Statement(QString sql, QString purpose)
    : sql_(std::move(sql)),
      purpose_(std::move(purpose))
{
}

UserDatabase::Statement::~Statement()
{
    if (preparedOn_)
        preparedOn_->Release(*this);
}

const QString& UserDatabase::TextOrEmpty(const QString& text)
{
    static const QString empty = QString::fromUtf8("", 0);  // empty but not null
    return text.isNull() ? empty : text;
}

UserDatabase::UserDatabase() = default;

void UserDatabase::SetServerTimeout(int milliseconds)
{
    serverTimeoutMs_ = milliseconds > 0 ? milliseconds : DefaultServerTimeoutMs;
}

template <typename Call>
auto UserDatabase::Watched(Call call)
{
    if (!watch_)
        return call();
    watch_->Arm(socket_, std::chrono::milliseconds(serverTimeoutMs_));
    auto result = call();
    if (watch_->Disarm()) {
        silent_ = true;
        throw VelmoraError(QStringLiteral("The user database server %1 %2.").arg(displayName_, SilenceText()));
    }
    return result;
}

QString UserDatabase::SilenceText() const
{
    return QStringLiteral("did not answer within %1 seconds").arg(serverTimeoutMs_ / 1000.0);
}

void UserDatabase::Release(Statement& statement) noexcept
{
    std::erase(prepared_, &statement);
    statement.preparedOn_ = nullptr;
    // A server's driver tells the server to forget the statement: a call
    // like any other, which a frozen server would hold for ever.
    try {
        Watched([&statement] {
            Drop(statement);
            return true;
        });
    } catch (const VelmoraError&) {
        // The connection is gone; the server forgets the statement with it.
    }
}

void UserDatabase::StartWatch()
{
    // The driver's handle is libpq's connection; its socket is what the
    // watch shuts when the server stops answering.
    PGconn* connection = ServerConnection(db_);
    socket_ = connection ? PQsocket(connection) : -1;
    if (socket_ >= 0)
        watch_ = std::make_unique<ServerWatch>();
}

UserDatabase::~UserDatabase()
{
    Close();
}

void UserDatabase::Open(const QString& databaseText)
{
    Close();
    connectionName_ = QStringLiteral("velmora-userdb-%1").arg(++connectionCounter);
    try {
        if (DatabaseUri::IsServerUri(databaseText))
            OpenPostgresql(databaseText);
        else
            OpenSqlite(databaseText);
    } catch (...) {
        Forget();
        throw;
    }
    open_ = true;
}

void UserDatabase::OpenSqlite(const QString& path)
{
    engine_ = Engine::Sqlite;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    displayName_ = QDir::toNativeSeparators(absolute);
    secrets_.clear();

    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    if (!db_.isValid())
        throw VelmoraError(QStringLiteral("Cannot open the user database %1: the SQLite driver of Qt "
                                          "(QSQLITE) is not installed.")
                               .arg(displayName_));
    // mode=rw: never create a database file, even if it vanished since the
    // caller saw it.
    db_.setDatabaseName(QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
    db_.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!db_.open())
        throw VelmoraError(
            QStringLiteral("Cannot open the user database %1: %2").arg(displayName_, Reason(db_.lastError())));

    // SQLite opens lazily: this first read is what finds a file that is no
    // database. The journal mode is the file's, chosen by whoever created it.
    // A run commits once, so the full disk sync of that commit costs nothing
    // worth saving.
    QSqlQuery pragma(db_);
    const QStringList settings{
        QStringLiteral("PRAGMA journal_mode"),
        QStringLiteral("PRAGMA synchronous = FULL"),
        // A whole run's changes stay in memory until its commit.
        QStringLiteral("PRAGMA cache_size = -32768"),
    };
    for (const QString& setting : settings) {
        if (!pragma.exec(setting))
            throw VelmoraError(
                QStringLiteral("Cannot open the user database %1: %2").arg(displayName_, Reason(pragma.lastError())));
        pragma.finish();
    }
    sqliteStatements_ = SqliteHandleIsOurs(db_);
}

void UserDatabase::OpenPostgresql(const QString& uri)
{
    engine_ = Engine::Postgresql;
    const DatabaseUri parsed(uri);
    displayName_ = parsed.IsValid() ? parsed.Shown() : QStringLiteral("(invalid URI)");
    secrets_ = parsed.Secrets();
    if (!parsed.IsValid())
        throw VelmoraError(
            QStringLiteral("Cannot open the user database: the DataBase text is no valid "
                           "URI of the form postgresql://user@host:port/dbname."));

    db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName_);
    if (!db_.isValid())
        throw VelmoraError(QStringLiteral("Cannot open the user database %1: the PostgreSQL driver of Qt "
                                          "(QPSQL) is not installed.")
                               .arg(displayName_));
    if (!parsed.Host().isEmpty())
        db_.setHostName(parsed.Host());
    if (parsed.Port() > 0)
        db_.setPort(parsed.Port());
    if (!parsed.UserName().isEmpty())
        db_.setUserName(parsed.UserName());
    if (!parsed.Password().isEmpty())
        db_.setPassword(parsed.Password());
    if (const QString databaseName = parsed.DatabaseName(); !databaseName.isEmpty())
        db_.setDatabaseName(databaseName);

    // Further libpq settings may follow as ?key=value (sslmode, host=<socket dir>, ...).
    static const QRegularExpression keyPattern(QStringLiteral("^[a-z_]+$"));
    QStringList options;
    bool timeoutGiven = false;
    bool keepalivesGiven = false;
    QString serverOptions;
    for (const auto& [key, value] : parsed.Settings()) {
        if (!keyPattern.match(key).hasMatch() || value.contains(u';'))
            throw VelmoraError(QStringLiteral("Cannot open the user database %1: the URI setting \"%2\" "
                                              "is not a valid connection setting.")
                                   .arg(displayName_, key));
        timeoutGiven = timeoutGiven || key == QLatin1String("connect_timeout");
        keepalivesGiven = keepalivesGiven || key.startsWith(QLatin1String("keepalives"));
        if (key == QLatin1String("options"))
            serverOptions = value;
        else
            options << key + u'=' + QuoteConnValue(value);
    }
    if (!timeoutGiven)
        options << QStringLiteral("connect_timeout=%1").arg(PostgresqlConnectTimeoutSeconds);
    // A server whose network went away is noticed within seconds, not after
    // the kernel's two hours.
    if (!keepalivesGiven)
        options << QStringLiteral("keepalives=1") << QStringLiteral("keepalives_idle=10")
                << QStringLiteral("keepalives_interval=5") << QStringLiteral("keepalives_count=3");
    // The server ends a statement that runs too long itself, unless the
    // URI chose its own bound.
    if (!serverOptions.contains(QLatin1String("statement_timeout")))
        serverOptions += QStringLiteral(" -c statement_timeout=%1").arg(serverTimeoutMs_);
    options << QStringLiteral("options=") + QuoteConnValue(serverOptions.trimmed());
    db_.setConnectOptions(options.join(u';'));

    if (!db_.open())
        throw VelmoraError(
            QStringLiteral("Cannot connect to the user database %1: %2").arg(displayName_, Reason(db_.lastError())));
    StartWatch();
}

void UserDatabase::Close()
{
    Forget();
}

void UserDatabase::Forget()
{
    if (inTransaction_)
        Rollback();
    watch_.reset();
    socket_ = -1;
    silent_ = false;
    for (Statement* statement : prepared_) {
        Drop(*statement);
        statement->preparedOn_ = nullptr;
    }
    prepared_.clear();
    if (db_.isValid())
        db_.close();
    db_ = QSqlDatabase();
    if (!connectionName_.isEmpty())
        QSqlDatabase::removeDatabase(connectionName_);
    connectionName_.clear();
    open_ = false;
    inTransaction_ = false;
    sqliteStatements_ = false;
}

void UserDatabase::BeginWrite()
{
    if (!open_)
        throw VelmoraError(QStringLiteral("Cannot start writing: the user database is not open."));
    // IMMEDIATE takes the write lock now, so waiting for another writer
    // happens here (bounded by the busy timeout) and not halfway through.
    if (engine_ == Engine::Sqlite) {
        ExecuteControl(QStringLiteral("BEGIN IMMEDIATE"), QStringLiteral("start writing"));
        inTransaction_ = true;
        return;
    }
    ExecuteControl(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ"), QStringLiteral("start writing"));
    inTransaction_ = true;
    // The same for PostgreSQL: one lock that writers of users (another run,
    // another program) conflict with, taken before the snapshot (the first
    // query), so a concurrent writer is waited for here, at most
    // BusyTimeoutMs, instead of failing the run at its first update with a
    // serialization error. lock_timeout also bounds every later lock wait.
    QSqlError lockError;
    try {
        ExecuteControl(QStringLiteral("SET LOCAL lock_timeout = %1").arg(BusyTimeoutMs),
                       QStringLiteral("start writing"));
        QSqlQuery lock(db_);
        if (!Watched([&] { return lock.exec(QStringLiteral("LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE")); }))
            lockError = lock.lastError();
    } catch (...) {
        Rollback();
        throw;
    }
    if (!lockError.isValid())
        return;
    Rollback();
    // undefined_table: a database without users has nothing to lock; the
    // schema check that follows names what it lacks.
    if (lockError.nativeErrorCode() != QLatin1String("42P01"))
        RaiseStatementError(QStringLiteral("start writing"), lockError);
    ExecuteControl(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ"), QStringLiteral("start writing"));
    inTransaction_ = true;
}

void UserDatabase::BeginReadOnly()
{
    if (!open_)
        throw VelmoraError(QStringLiteral("Cannot start reading: the user database is not open."));
    if (engine_ == Engine::Sqlite) {
        ExecuteControl(QStringLiteral("BEGIN DEFERRED"), QStringLiteral("start reading"));
        inTransaction_ = true;
        // Rollback turns it off again, however this transaction ends.
        try {
            ExecuteControl(QStringLiteral("PRAGMA query_only = ON"), QStringLiteral("start reading"));
        } catch (...) {
            Rollback();
            throw;
        }
    } else {
        ExecuteControl(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
                       QStringLiteral("start reading"));
        inTransaction_ = true;
    }
}

void UserDatabase::Commit()
{
    if (!inTransaction_)
        return;
    QSqlQuery query(db_);
    const QString injected = InjectedStatementFault();
    bool committed = false;
    try {
        committed = injected.isEmpty() && Watched([&] { return query.exec(QStringLiteral("COMMIT")); });
    } catch (const VelmoraError&) {
        inTransaction_ = false;
        throw;
    }
    if (!committed) {
        const QString reason = injected.isEmpty() ? Reason(query.lastError()) : injected;
        query.finish();
        Rollback();
        throw VelmoraError(
            QStringLiteral("Cannot save the changes to the user database %1: %2").arg(displayName_, reason));
    }
    inTransaction_ = false;
    if (engine_ == Engine::Sqlite) {
        query.finish();
        query.exec(QStringLiteral("PRAGMA query_only = OFF"));
    }
}

void UserDatabase::Rollback()
{
    if (!inTransaction_)
        return;
    inTransaction_ = false;
    // Statements still holding a cursor would keep SQLite from undoing.
    // (SQLite's own statements are reset after every execution.)
    for (Statement* statement : prepared_) {
        if (statement->query_)
            statement->query_->finish();
    }
    QSqlQuery query(db_);
    // A failed ROLLBACK means there is nothing left to undo: SQLite already
    // undid the transaction, or the server ended the session (and with it
    // the transaction); a server that does not answer ends it when it
    // finds the connection gone.
    try {
        Watched([&] { return query.exec(QStringLiteral("ROLLBACK")); });
    } catch (const VelmoraError&) {
    }
    if (engine_ == Engine::Sqlite) {
        query.finish();
        query.exec(QStringLiteral("PRAGMA query_only = OFF"));
    }
}

std::vector<UserDatabase::Row> UserDatabase::ReadRows(const QString& sql, const QString& purpose)
{
    std::vector<Row> rows;
    ForEachRow(sql, purpose, [&rows](Row& row) { rows.push_back(std::move(row)); });
    return rows;
}

void UserDatabase::ForEachRow(const QString& sql, const QString& purpose, const std::function<void(Row& row)>& take)
{
    if (!open_)
        throw VelmoraError(QStringLiteral("Cannot %1: the user database is not open.").arg(purpose));
    RaiseInjectedFault(purpose);
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    bool ok = Watched([&] { return query.exec(sql); });
    const int columns = ok ? query.record().count() : 0;
    Row row;
    while (ok && query.next()) {
        row.clear();
        row.reserve(columns);
        for (int i = 0; i < columns; ++i) {
            const QVariant value = query.value(i);
            row.push_back(value.isNull() ? QString() : TextOrEmpty(value.toString()));
        }
        take(row);
    }
    if (!ok || query.lastError().isValid())
        RaiseStatementError(purpose, query.lastError());
}

QStringList UserDatabase::TableColumns(const QString& table)
{
    // SQLite takes an unknown double-quoted name for a text literal, so a
    // missing column cannot be found by using it: ask the catalogue.
    const QString sql =
        engine_ == Engine::Sqlite
            ? QStringLiteral("SELECT name FROM pragma_table_info(%1) ORDER BY cid").arg(QuoteText(table))
            : QStringLiteral(
                  "SELECT column_name::text FROM information_schema.columns WHERE table_name = %1 "
                  "AND table_schema = ANY (current_schemas(false)) ORDER BY ordinal_position")
                  .arg(QuoteText(table));
    QStringList columns;
    for (const Row& row : ReadRows(sql, QStringLiteral("read the columns of the table %1").arg(table)))
        columns << row.front();
    return columns;
}

void UserDatabase::Prepare(Statement& statement)
{
    if (statement.query_)
        return;
    auto query = std::make_unique<QSqlQuery>(db_);
    // Nothing reads a result backwards; SQLite's driver then keeps no copy.
    query->setForwardOnly(true);
    if (!Watched([&] { return query->prepare(statement.sql_); }))
        RaiseStatementError(statement.purpose_, query->lastError());
    statement.query_ = std::move(query);
    Track(statement);
}

void UserDatabase::PrepareSqlite(Statement& statement)
{
    if (statement.sqlite_)
        return;
    auto sqlite = std::make_unique<SqliteStatement>();
    if (const QSqlError error = sqlite->Prepare(db_, statement.sql_); error.isValid())
        RaiseStatementError(statement.purpose_, error);
    statement.sqlite_ = std::move(sqlite);
    Track(statement);
}

void UserDatabase::Track(Statement& statement)
{
    if (statement.preparedOn_)
        return;
    statement.preparedOn_ = this;
    prepared_.push_back(&statement);
}

void UserDatabase::Drop(Statement& statement) noexcept
{
    statement.query_.reset();
    statement.sqlite_.reset();
}

void UserDatabase::Execute(Statement& statement, const QStringList& values, Nulls nulls)
{
    if (!open_)
        throw VelmoraError(QStringLiteral("Cannot %1: the user database is not open.").arg(statement.purpose_));
    RaiseInjectedFault(statement.purpose_);
    const bool nullAsEmpty = nulls == Nulls::AsEmptyText;
    if (sqliteStatements_) {
        PrepareSqlite(statement);
        if (!statement.sqlite_->Execute(values, nullAsEmpty))
            RaiseStatementError(statement.purpose_, statement.sqlite_->Error());
        return;
    }
    Prepare(statement);
    QSqlQuery& query = *statement.query_;
    for (int i = 0; i < values.size(); ++i) {
        query.bindValue(i, !nullAsEmpty && values[i].isNull() ? QVariant(QMetaType::fromType<QString>())
                                                              : QVariant(TextOrEmpty(values[i])));
    }
    const bool ok = Watched([&] { return query.exec(); });
    const QSqlError error = ok ? QSqlError() : query.lastError();
    query.finish();
    if (!ok)
        RaiseStatementError(statement.purpose_, error);
}

void UserDatabase::InsertRows(const QString& table, const QStringList& columns, const QString& purpose,
                              qsizetype rowCount, const std::function<void(qsizetype row, QStringList& values)>& fill)
{
    if (!open_)
        throw VelmoraError(QStringLiteral("Cannot %1: the user database is not open.").arg(purpose));
    RaiseInjectedFault(purpose);
    QStringList names;
    for (const QString& column : columns)
        names << QuoteName(column);
    const QString into = QStringLiteral("%1 (%2)").arg(QuoteName(table), names.join(u", "));
    if (engine_ == Engine::Sqlite && !sqliteStatements_) {
        InsertRowsThroughQt(into, int(columns.size()), purpose, rowCount, fill);
        return;
    }
    const QSqlError error =
        engine_ == Engine::Sqlite
            ? InsertSqliteRows(db_, into, int(columns.size()), rowCount, fill)
            : ServerCopy::Rows(ServerConnection(db_), QStringLiteral("COPY %1 FROM STDIN").arg(into), rowCount, fill,
                               [this](const std::function<bool()>& call) { return Watched(call); });
    if (error.isValid())
        RaiseStatementError(purpose, error);
}

void UserDatabase::InsertRowsThroughQt(const QString& into, int columnCount, const QString& purpose,
                                       qsizetype rowCount,
                                       const std::function<void(qsizetype row, QStringList& values)>& fill)
{
    Statement insert(
        QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(into, QStringList(columnCount, QStringLiteral("?")).join(u", ")),
        purpose);
    QStringList values;
    for (qsizetype row = 0; row < rowCount; ++row) {
        values.clear();
        fill(row, values);
        ExecuteEach(insert, values, [](Row&) {});
    }
}

std::vector<UserDatabase::Row> UserDatabase::ExecuteExact(Statement& statement, const QStringList& values)
{
    std::vector<Row> rows;
    ExecuteEach(statement, values, [&rows](Row& row) { rows.push_back(std::move(row)); });
    return rows;
}

void UserDatabase::ExecuteEach(Statement& statement, const QStringList& values,
                               const std::function<void(Row& row)>& take)
{
    if (!open_)
        throw VelmoraError(QStringLiteral("Cannot %1: the user database is not open.").arg(statement.purpose_));
    RaiseInjectedFault(statement.purpose_);
    Prepare(statement);
    QSqlQuery& query = *statement.query_;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i].isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(values[i]));
    bool ok = Watched([&] { return query.exec(); });
    const int columns = ok && query.isSelect() ? query.record().count() : 0;
    Row row;
    while (columns > 0 && query.next()) {
        row.clear();
        row.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) {
            const QVariant value = query.value(i);
            row.push_back(value.isNull() ? QString() : TextOrEmpty(value.toString()));
        }
        take(row);
    }
    const QSqlError error = query.lastError();
    ok = ok && !error.isValid();
    query.finish();
    if (!ok)
        RaiseStatementError(statement.purpose_, error);
}

void UserDatabase::ExecuteControl(const QString& sql, const QString& purpose)
{
    RaiseInjectedFault(purpose);
    QSqlQuery query(db_);
    if (!Watched([&] { return query.exec(sql); }))
        RaiseStatementError(purpose, query.lastError());
}

void UserDatabase::RaiseInjectedFault(const QString& purpose)
{
    if (!inTransaction_)
        return;
    if (const QString injected = InjectedStatementFault(); !injected.isEmpty())
        RaiseStatementError(purpose, QSqlError(QString(), injected, QSqlError::StatementError));
}

void UserDatabase::RaiseStatementError(const QString& purpose, const QSqlError& error)
{
    QString message = QStringLiteral("Cannot %1 in the user database %2: %3").arg(purpose, displayName_, Reason(error));
    if ((engine_ == Engine::Sqlite && IsSqliteBusy(error))
        || (engine_ != Engine::Sqlite && IsPostgresLockTimeout(error)))
        message += QStringLiteral(" (another program kept the database locked for more than %1 seconds)")
                       .arg(BusyTimeoutMs / 1000);
    throw VelmoraError(message);
}

QString UserDatabase::Reason(const QSqlError& error) const
{
    QString reason = error.databaseText().trimmed();
    if (reason.isEmpty())
        reason = error.driverText().trimmed();
    // A connection that was open and is gone: libpq's words differ by where
    // it noticed (or there are none), so the loss is named the same way
    // for every call.
    PGconn* connection = open_ || reason.isEmpty() ? ServerConnection(db_) : nullptr;
    if (connection && PQstatus(connection) == CONNECTION_BAD)
        reason = silent_ ? QStringLiteral("the server ") + SilenceText()
                         : QStringLiteral("the connection to the server was lost");
    if (reason.isEmpty())
        reason = QStringLiteral("unknown error");
    return MaskSecrets(MaskLoginPasswords(reason), secrets_);
}
