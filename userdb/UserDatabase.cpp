#include "UserDatabase.h"

#include "VelmoraError.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>
#include <QtDebug>

#include <atomic>

namespace {

std::atomic<quint64> connectionCounter{0};

// Seconds libpq may spend reaching the server before the run fails.
constexpr int PostgresqlConnectTimeoutSeconds = 10;

QString QuoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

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

// A null QString binds as SQL NULL; the tables hold empty text instead.
QString NonNullText(const QString& text)
{
    static const QString empty = QString::fromUtf8("", 0);  // empty but not null
    return text.isNull() ? empty : text;
}

}  // namespace

UserDatabase::Statement::Statement(QString sql, QString purpose)
    : sql_(std::move(sql)), purpose_(std::move(purpose))
{
}

UserDatabase::UserDatabase()
{
    commitTimer_.setSingleShot(true);
    commitTimer_.setInterval(CommitIntervalMs);
    QObject::connect(&commitTimer_, &QTimer::timeout, [this] {
        if (!inTransaction_ || inUnit_)
            return;
        try {
            CommitNow();
        } catch (const VelmoraError& error) {
            // No caller to raise to here; the next operation reports it.
            deferredError_ = error.Message();
            qWarning("%s", qPrintable(error.Message()));
        }
    });
}

UserDatabase::~UserDatabase()
{
    try {
        Close();
    } catch (const VelmoraError& error) {
        qWarning("%s", qPrintable(error.Message()));
        Forget();
    }
}

bool UserDatabase::IsServerUri(const QString& text)
{
    return text.startsWith(QStringLiteral("postgresql://"), Qt::CaseInsensitive)
        || text.startsWith(QStringLiteral("postgres://"), Qt::CaseInsensitive);
}

void UserDatabase::Open(const QString& databaseText)
{
    Close();
    connectionName_ = QStringLiteral("velmora-userdb-%1").arg(++connectionCounter);
    deferredError_.clear();
    try {
        if (IsServerUri(databaseText))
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
    secret_.clear();

    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    if (!db_.isValid())
        throw VelmoraError(QStringLiteral("Cannot open the user database %1: the SQLite driver of Qt "
                                          "(QSQLITE) is not installed.")
                               .arg(displayName_));
    // mode=rw: never create a database file, even if it vanished since the
    // caller saw it.
    db_.setDatabaseName(QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)
                        + QStringLiteral("?mode=rw"));
    db_.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!db_.open())
        throw VelmoraError(QStringLiteral("Cannot open the user database %1: %2")
                               .arg(displayName_, Reason(db_.lastError())));

    // SQLite opens lazily: this first read is what finds a file that is no
    // database. The journal mode is the file's, chosen by whoever created it
    // (the shipped schema chooses WAL); in WAL, synchronous=NORMAL cannot
    // corrupt the file and drops the per-commit sync of the WAL.
    QSqlQuery pragma(db_);
    if (!pragma.exec(QStringLiteral("PRAGMA journal_mode")) || !pragma.next())
        throw VelmoraError(QStringLiteral("Cannot open the user database %1: %2")
                               .arg(displayName_, Reason(pragma.lastError())));
    const bool wal = pragma.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0;
    pragma.finish();
    const QStringList settings{
        wal ? QStringLiteral("PRAGMA synchronous = NORMAL") : QStringLiteral("PRAGMA synchronous = FULL"),
        // A whole group of changes stays in memory until its commit.
        QStringLiteral("PRAGMA cache_size = -32768"),
    };
    for (const QString& setting : settings) {
        if (!pragma.exec(setting))
            throw VelmoraError(QStringLiteral("Cannot open the user database %1: %2")
                                   .arg(displayName_, Reason(pragma.lastError())));
    }
}

void UserDatabase::OpenPostgresql(const QString& uri)
{
    engine_ = Engine::Postgresql;
    const QUrl url(uri, QUrl::StrictMode);
    displayName_ = url.isValid() ? url.toDisplayString(QUrl::RemovePassword) : QStringLiteral("(invalid URI)");
    secret_ = url.password(QUrl::FullyDecoded);
    if (!url.isValid())
        throw VelmoraError(QStringLiteral("Cannot open the user database: the DataBase text is no valid "
                                          "URI of the form postgresql://user@host:port/dbname."));

    db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName_);
    if (!db_.isValid())
        throw VelmoraError(QStringLiteral("Cannot open the user database %1: the PostgreSQL driver of Qt "
                                          "(QPSQL) is not installed.")
                               .arg(displayName_));
    if (!url.host().isEmpty())
        db_.setHostName(url.host(QUrl::FullyDecoded));
    if (url.port() > 0)
        db_.setPort(url.port());
    if (!url.userName().isEmpty())
        db_.setUserName(url.userName(QUrl::FullyDecoded));
    if (!secret_.isEmpty())
        db_.setPassword(secret_);
    QString databaseName = url.path(QUrl::FullyDecoded);
    if (databaseName.startsWith(u'/'))
        databaseName.remove(0, 1);
    if (!databaseName.isEmpty())
        db_.setDatabaseName(databaseName);

    // Further libpq settings may follow as ?key=value (sslmode, host=<socket dir>, ...).
    static const QRegularExpression keyPattern(QStringLiteral("^[a-z_]+$"));
    QStringList options;
    bool timeoutGiven = false;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (!keyPattern.match(key).hasMatch() || value.contains(u';'))
            throw VelmoraError(QStringLiteral("Cannot open the user database %1: the URI setting \"%2\" "
                                              "is not a valid connection setting.")
                                   .arg(displayName_, key));
        if (key == QLatin1String("password"))
            secret_ = value;
        timeoutGiven = timeoutGiven || key == QLatin1String("connect_timeout");
        options << key + u'=' + QuoteConnValue(value);
    }
    if (!timeoutGiven)
        options << QStringLiteral("connect_timeout=%1").arg(PostgresqlConnectTimeoutSeconds);
    db_.setConnectOptions(options.join(u';'));

    if (!db_.open())
        throw VelmoraError(QStringLiteral("Cannot connect to the user database %1: %2")
                               .arg(displayName_, Reason(db_.lastError())));
}

void UserDatabase::Close()
{
    if (!open_ && !db_.isValid())
        return;
    commitTimer_.stop();
    QString failure;
    if (open_ && inTransaction_) {
        try {
            CommitNow();
        } catch (const VelmoraError& error) {
            failure = error.Message();
        }
    }
    Forget();
    if (!failure.isEmpty())
        throw VelmoraError(failure);
}

void UserDatabase::Forget()
{
    commitTimer_.stop();
    for (Statement* statement : prepared_)
        statement->query_.reset();
    prepared_.clear();
    if (db_.isValid())
        db_.close();
    db_ = QSqlDatabase();
    if (!connectionName_.isEmpty())
        QSqlDatabase::removeDatabase(connectionName_);
    connectionName_.clear();
    open_ = false;
    inTransaction_ = false;
    inUnit_ = false;
    statementsInTransaction_ = 0;
    applied_.clear();
}

QStringList UserDatabase::ReadColumn(const QString& table, const QString& column)
{
    if (!deferredError_.isEmpty())
        throw VelmoraError(deferredError_);
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    QStringList values;
    bool ok = query.exec(QStringLiteral("SELECT %1 FROM %2").arg(QuoteIdentifier(column), QuoteIdentifier(table)));
    while (ok && query.next()) {
        const QVariant value = query.value(0);
        if (!value.isNull())
            values << value.toString();
    }
    if (!ok || query.lastError().isValid()) {
        QString message = QStringLiteral("Cannot read the table %1 of the user database %2: %3")
                              .arg(table, displayName_, Reason(query.lastError()));
        query.finish();
        const QString keepFailure = KeepAppliedAfterFailure();
        if (!keepFailure.isEmpty())
            message += u'\n' + keepFailure;
        throw VelmoraError(message);
    }
    return values;
}

void UserDatabase::Prepare(Statement& statement)
{
    if (statement.query_)
        return;
    auto query = std::make_unique<QSqlQuery>(db_);
    if (!query->prepare(statement.sql_))
        RaiseStatementError(statement.purpose_, query->lastError());
    statement.query_ = std::move(query);
    prepared_.push_back(&statement);
}

void UserDatabase::Execute(Statement& statement, const QStringList& values)
{
    if (!open_)
        throw VelmoraError(QStringLiteral("Cannot %1: the user database is not open.").arg(statement.purpose_));
    if (!deferredError_.isEmpty())
        throw VelmoraError(deferredError_);
    EnsureWriteTransaction();
    Prepare(statement);
    QSqlError error;
    if (!Run(statement, values, error))
        RaiseStatementError(statement.purpose_, error);
    ++statementsInTransaction_;
    if (engine_ == Engine::Postgresql)
        applied_.push_back({&statement, values});
    if (!inUnit_)
        CommitIfDue();
}

bool UserDatabase::Run(Statement& statement, const QStringList& values, QSqlError& error)
{
    QSqlQuery& query = *statement.query_;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, NonNullText(values[i]));
    const bool ok = query.exec();
    if (!ok)
        error = query.lastError();
    query.finish();
    return ok;
}

void UserDatabase::EnsureWriteTransaction()
{
    if (inTransaction_)
        return;
    if (engine_ == Engine::Sqlite) {
        // IMMEDIATE takes the write lock now, so waiting for another writer
        // happens here (bounded by the busy timeout) and not halfway through.
        ExecuteControl(QStringLiteral("BEGIN IMMEDIATE"), QStringLiteral("start writing"));
    } else if (!db_.transaction()) {
        RaiseStatementError(QStringLiteral("start writing"), db_.lastError());
    }
    inTransaction_ = true;
    statementsInTransaction_ = 0;
    applied_.clear();
    transactionAge_.start();
    if (QAbstractEventDispatcher::instance() != nullptr)
        commitTimer_.start();
}

void UserDatabase::CommitIfDue()
{
    if (inTransaction_
        && (statementsInTransaction_ >= CommitEveryStatements || transactionAge_.elapsed() >= CommitIntervalMs))
        CommitNow();
}

void UserDatabase::CommitNow()
{
    commitTimer_.stop();
    if (!inTransaction_)
        return;
    if (engine_ == Engine::Sqlite) {
        QSqlQuery query(db_);
        if (!query.exec(QStringLiteral("COMMIT"))) {
            // A failed COMMIT (another program reading for longer than the
            // busy timeout) leaves the transaction open for a later try.
            throw VelmoraError(QStringLiteral("Cannot save the changes to the user database %1: %2")
                                   .arg(displayName_, Reason(query.lastError())));
        }
    } else if (!db_.commit()) {
        const QSqlError error = db_.lastError();
        db_.rollback();
        inTransaction_ = false;
        const auto lost = applied_.size();
        applied_.clear();
        throw VelmoraError(QStringLiteral("Cannot save the last %1 changes to the user database %2: %3")
                               .arg(lost)
                               .arg(displayName_, Reason(error)));
    }
    inTransaction_ = false;
    statementsInTransaction_ = 0;
    applied_.clear();
}

void UserDatabase::Commit()
{
    if (!open_)
        return;
    if (!deferredError_.isEmpty())
        throw VelmoraError(deferredError_);
    CommitNow();
}

void UserDatabase::ExecuteControl(const QString& sql, const QString& purpose)
{
    QSqlQuery query(db_);
    if (!query.exec(sql))
        RaiseStatementError(purpose, query.lastError());
}

void UserDatabase::ExecuteControl(Statement& statement)
{
    // Prepared once: a new account costs two of these.
    Prepare(statement);
    QSqlError error;
    if (!Run(statement, {}, error))
        RaiseStatementError(statement.purpose_, error);
}

void UserDatabase::BeginUnit()
{
    if (!open_)
        throw VelmoraError(QStringLiteral("Cannot write: the user database is not open."));
    if (!deferredError_.isEmpty())
        throw VelmoraError(deferredError_);
    EnsureWriteTransaction();
    if (engine_ == Engine::Sqlite)
        ExecuteControl(savepoint_);
    unitStart_ = applied_.size();
    inUnit_ = true;
}

void UserDatabase::EndUnit()
{
    inUnit_ = false;
    if (engine_ == Engine::Sqlite)
        ExecuteControl(release_);
    CommitIfDue();
}

void UserDatabase::AbandonUnit()
{
    if (!inUnit_)
        return;
    inUnit_ = false;
    if (engine_ == Engine::Sqlite) {
        QSqlQuery query(db_);
        query.exec(QStringLiteral("ROLLBACK TO velmora_unit"));
        query.exec(QStringLiteral("RELEASE velmora_unit"));
    } else {
        applied_.resize(unitStart_);
    }
}

QString UserDatabase::KeepAppliedAfterFailure()
{
    if (!inTransaction_)
        return {};
    if (engine_ == Engine::Sqlite) {
        // SQLite undid the failed statement alone; the group stands.
        try {
            CommitNow();
        } catch (const VelmoraError& commitError) {
            return commitError.Message();
        }
        return {};
    }
    // PostgreSQL aborted the whole group: write its statements again, in
    // their order, and commit them.
    const std::vector<Applied> applied = std::move(applied_);
    applied_.clear();
    db_.rollback();
    inTransaction_ = false;
    if (applied.empty())
        return {};
    QSqlError error;
    bool ok = db_.transaction();
    if (!ok)
        error = db_.lastError();
    for (auto it = applied.begin(); ok && it != applied.end(); ++it)
        ok = Run(*it->statement, it->values, error);
    if (ok) {
        ok = db_.commit();
        if (!ok)
            error = db_.lastError();
    }
    if (!ok) {
        db_.rollback();
        return QStringLiteral("Cannot save the %1 changes made just before it to the user database %2: %3")
            .arg(applied.size())
            .arg(displayName_, Reason(error));
    }
    return {};
}

void UserDatabase::RaiseStatementError(const QString& purpose, const QSqlError& error)
{
    QString message = QStringLiteral("Cannot %1 in the user database %2: %3").arg(purpose, displayName_, Reason(error));
    if (engine_ == Engine::Sqlite && IsSqliteBusy(error))
        message += QStringLiteral(" (another program kept the database locked for more than %1 seconds)")
                       .arg(BusyTimeoutMs / 1000);
    // Whatever returned before this statement stays applied: a unit in
    // progress is undone as a whole, the rest of the group is committed.
    AbandonUnit();
    const QString keepFailure = KeepAppliedAfterFailure();
    if (!keepFailure.isEmpty())
        message += u'\n' + keepFailure;
    throw VelmoraError(message);
}

QString UserDatabase::Reason(const QSqlError& error) const
{
    QString reason = error.databaseText().trimmed();
    if (reason.isEmpty())
        reason = error.driverText().trimmed();
    if (reason.isEmpty())
        reason = QStringLiteral("unknown error");
    if (!secret_.isEmpty())
        reason.replace(secret_, QStringLiteral("********"));
    return reason;
}
