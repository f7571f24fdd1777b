#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

// The connection to the user database named by the DataBase field: a path to
// an SQLite file or a postgresql:// URI.
//
// A run reads and writes inside one transaction: it is applied whole or not
// at all. A failed statement, a failed commit, a server that went away or a
// killed process leave the database exactly as it was before the run
// (SQLite's journal and PostgreSQL's transaction undo everything), and the
// connection stays usable for the next run.
class UserDatabase {
public:
    enum class Engine { Sqlite, Postgresql };

    // A statement prepared once per connection and executed many times.
    class Statement {
    public:
        Statement(QString sql, QString purpose);
        // A statement that goes away before its connection leaves it.
        ~Statement();
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        QString Sql() const { return sql_; }

    private:
        friend class UserDatabase;
        QString sql_;
        QString purpose_;
        std::unique_ptr<QSqlQuery> query_;
        // SQLite's own statement, for Execute on an SQLite file.
        std::unique_ptr<class SqliteStatement> sqlite_;
        UserDatabase* preparedOn_ = nullptr;
    };

    // A row of a query: its columns as text; a SQL NULL is a null QString.
    using Row = std::vector<QString>;

    static constexpr int BusyTimeoutMs = 5000;
    // Longest wait for a database server's answer to one call.
    static constexpr int DefaultServerTimeoutMs = 60000;

    // The text a table holds for a value: empty text where there is none.
    static const QString& TextOrEmpty(const QString& text);

    UserDatabase();
    ~UserDatabase();
    UserDatabase(const UserDatabase&) = delete;
    UserDatabase& operator=(const UserDatabase&) = delete;

    // Opens the database; raises VelmoraError with the reason on failure
    // (the connection is then closed). Closes any previous connection first.
    void Open(const QString& databaseText);
    // The bound on each wait for a server (takes effect at the next Open).
    void SetServerTimeout(int milliseconds);

    // Undoes an open transaction and closes; does nothing when closed.
    void Close();
    bool IsOpen() const { return open_; }
    Engine CurrentEngine() const { return engine_; }
    // True when SQLite's own statements write the rows (see SqliteRows.h):
    // an SQLite file whose connection belongs to the SQLite library this
    // program links. Otherwise every statement goes through Qt's queries.
    bool UsesSqliteStatements() const { return sqliteStatements_; }
    // The DataBase text fit for messages (a URI without its password).
    QString DisplayName() const { return displayName_; }

    // Starts the run's transaction. A write transaction takes SQLite's write
    // lock, or PostgreSQL's SHARE ROW EXCLUSIVE lock on users, at once
    // (waiting at most BusyTimeoutMs for another writer); a
    // read-only one can write nothing at all. Both see one consistent state
    // of the database until they end.
    void BeginWrite();
    void BeginReadOnly();
    // Makes the transaction's changes permanent. On failure everything is
    // undone (the transaction is over either way) and VelmoraError raised.
    void Commit();
    // Undoes the transaction's changes; never fails (a connection that is
    // gone has nothing left to undo).
    void Rollback();

    // Every row of a fixed query (no values bound).
    std::vector<Row> ReadRows(const QString& sql, const QString& purpose);
    // The same, one row at a time, without holding them all.
    void ForEachRow(const QString& sql, const QString& purpose, const std::function<void(Row& row)>& take);
    // The column names of a table, in table order; empty when there is no
    // such table.
    QStringList TableColumns(const QString& table);

    // Prepares (on first use) and executes a write statement with the values
    // bound in order. Empty or null texts are bound as empty text, unless
    // nulls are kept (a value restored as it was read).
    enum class Nulls { AsEmptyText, Kept };
    void Execute(Statement& statement, const QStringList& values, Nulls nulls = Nulls::AsEmptyText);
    // The same with a null text bound as SQL NULL; returns the rows the
    // statement yields (a RETURNING clause, a SELECT).
    std::vector<Row> ExecuteExact(Statement& statement, const QStringList& values);
    // The same, one row at a time, without holding them all.
    void ExecuteEach(Statement& statement, const QStringList& values, const std::function<void(Row& row)>& take);
    // New rows of a table, each row's values (a null text: SQL NULL) in the
    // order of `columns`: SQLite's own statements, a group of rows each, or
    // one COPY stream to a server; neither pays Qt's cost per bound value. Nothing of a
    // failed call stays once the transaction is undone.
    void InsertRows(const QString& table, const QStringList& columns, const QString& purpose, qsizetype rowCount,
                    const std::function<void(qsizetype row, QStringList& values)>& fill);

private:
    // Runs one call to the server under the watch; raises VelmoraError when
    // the server did not answer in time (the connection is then gone).
    template <typename Call>
    auto Watched(Call call);
    void StartWatch();
    void ExecuteControl(const QString& sql, const QString& purpose);
    // InsertRows on an SQLite connection of another library: a row a query.
    void InsertRowsThroughQt(const QString& into, int columnCount, const QString& purpose, qsizetype rowCount,
                             const std::function<void(qsizetype row, QStringList& values)>& fill);
    // Raises a test's injected failure of the next statement of the
    // transaction, if there is one (see StatementFaults.h).
    void RaiseInjectedFault(const QString& purpose);
    void Prepare(Statement& statement);
    void PrepareSqlite(Statement& statement);
    // Keeps the statement's preparations to be let go with the connection.
    void Track(Statement& statement);
    // Lets go of every preparation of the statement.
    static void Drop(Statement& statement) noexcept;
    // Forgets a statement that goes away before its connection.
    void Release(Statement& statement) noexcept;
    QString SilenceText() const;
    [[noreturn]] void RaiseStatementError(const QString& purpose, const class QSqlError& error);
    QString Reason(const class QSqlError& error) const;
    void OpenSqlite(const QString& path);
    void OpenPostgresql(const QString& uri);
    void Forget();

    QString connectionName_;
    QSqlDatabase db_;
    bool open_ = false;
    bool inTransaction_ = false;
    Engine engine_ = Engine::Sqlite;
    bool sqliteStatements_ = false;
    QString displayName_;
    QStringList secrets_;  // kept only to scrub them out of library messages
    std::vector<Statement*> prepared_;
    int serverTimeoutMs_ = DefaultServerTimeoutMs;
    int socket_ = -1;
    // The watch shut the connection: the server stopped answering.
    bool silent_ = false;
    std::unique_ptr<class ServerWatch> watch_;
};
