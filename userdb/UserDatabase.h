#pragma once

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <memory>
#include <vector>

// The connection to the user database named by the DataBase field: a path to
// an SQLite file or a postgresql:// URI. It runs the synchroniser's
// statements with the write pattern that keeps a failed run's effects exact:
// every statement that returned is kept, even when a later one fails.
//
// Statements are grouped into short write transactions, committed after
// CommitIntervalMs or CommitEveryStatements statements, when the thread's
// event loop runs again (an idle timer), before any error leaves, and on
// Commit()/Close(). One disk sync per group instead of one or more per
// statement is what makes 100,000 records a matter of seconds, while other
// programs still see every change within a fraction of a second.
//
// A failed statement must not take the group's earlier statements with it.
// SQLite undoes only the failed statement, so the group is committed before
// the error leaves. PostgreSQL aborts the whole transaction, so the group's
// statements are kept in memory until its commit and written again (in
// order, in a new transaction) before the error leaves.
class UserDatabase {
public:
    enum class Engine { Sqlite, Postgresql };

    // A statement prepared once per connection and executed many times.
    class Statement {
    public:
        Statement(QString sql, QString purpose);
        QString Sql() const { return sql_; }

    private:
        friend class UserDatabase;
        QString sql_;
        QString purpose_;
        std::unique_ptr<QSqlQuery> query_;
    };

    static constexpr int BusyTimeoutMs = 5000;
    static constexpr int CommitIntervalMs = 100;
    static constexpr int CommitEveryStatements = 20000;

    UserDatabase();
    ~UserDatabase();
    UserDatabase(const UserDatabase&) = delete;
    UserDatabase& operator=(const UserDatabase&) = delete;

    // True when the text is a server URI rather than a file path.
    static bool IsServerUri(const QString& text);

    // Opens the database; raises VelmoraError with the reason on failure
    // (the connection is then closed). Closes any previous connection first.
    void Open(const QString& databaseText);
    // Commits what is pending and closes; does nothing when closed.
    void Close();
    bool IsOpen() const { return open_; }
    Engine CurrentEngine() const { return engine_; }
    // The DataBase text fit for messages (a URI without its password).
    QString DisplayName() const { return displayName_; }

    // Reads one text column of every row (null values are left out).
    QStringList ReadColumn(const QString& table, const QString& column);

    // Prepares (on first use) and executes a write statement with the values
    // bound in order. Empty or null texts are bound as empty text.
    void Execute(Statement& statement, const QStringList& values);

    // Runs a group of statements as one unit: either all of them take effect
    // or none (the unit's failure is raised after the statements before it
    // were made permanent).
    void BeginUnit();
    void EndUnit();
    void AbandonUnit();

    // Makes everything executed so far permanent and visible to others.
    void Commit();

private:
    struct Applied {
        Statement* statement;
        QStringList values;
    };

    void EnsureWriteTransaction();
    bool Run(Statement& statement, const QStringList& values, class QSqlError& error);
    // After a failed statement: makes the group's earlier statements
    // permanent; returns why it could not, or nothing.
    QString KeepAppliedAfterFailure();
    void CommitIfDue();
    void CommitNow();
    void ExecuteControl(const QString& sql, const QString& purpose);
    void ExecuteControl(Statement& statement);
    void Prepare(Statement& statement);
    [[noreturn]] void RaiseStatementError(const QString& purpose, const class QSqlError& error);
    QString Reason(const class QSqlError& error) const;
    void OpenSqlite(const QString& path);
    void OpenPostgresql(const QString& uri);
    void Forget();

    QString connectionName_;
    QSqlDatabase db_;
    bool open_ = false;
    Engine engine_ = Engine::Sqlite;
    QString displayName_;
    QString secret_;  // kept only to scrub it out of library messages
    std::vector<Statement*> prepared_;
    Statement savepoint_{QStringLiteral("SAVEPOINT velmora_unit"), QStringLiteral("start writing")};
    Statement release_{QStringLiteral("RELEASE velmora_unit"), QStringLiteral("save the changes")};

    bool inTransaction_ = false;
    bool inUnit_ = false;
    int statementsInTransaction_ = 0;
    std::vector<Applied> applied_;  // PostgreSQL: the open group's statements
    std::size_t unitStart_ = 0;
    QElapsedTimer transactionAge_;
    QTimer commitTimer_;
    // A commit that failed where no error can be raised (the idle timer);
    // the next operation raises it.
    QString deferredError_;
};
