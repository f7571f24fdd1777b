#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

// SQLite's own prepared statement on an open SQLite connection of Qt's,
// executed with its values bound straight into it. Qt binds each value
// through a QVariant and its own bookkeeping, which at a few values a row
// costs as much as SQLite's write of the row; this costs one copy of the
// text as UTF-8. Runs inside the connection's open transaction like any other
// statement.
class SqliteStatement {
public:
    SqliteStatement();
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Returns SQLite's refusal of the text, or an invalid QSqlError.
    QSqlError Prepare(const QSqlDatabase& db, const QString& sql);
    // Executes it once with `values` bound in order; a null text is SQL NULL,
    // or empty text when nullAsEmpty. Returns false on a failure (nothing of
    // this execution written; Error() tells it). It is reset afterwards, so
    // it holds no cursor between executions.
    bool Execute(const QStringList& values, bool nullAsEmpty);
    // The same with the values of rows appended one by one (a null text is
    // SQL NULL): each row is encoded as it comes, so a statement of many rows
    // needs no list of all of them.
    void AppendRow(const QStringList& values);
    bool ExecuteAppended();
    const QSqlError& Error() const { return error_; }

private:
    struct RowText;
    sqlite3* handle_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    std::unique_ptr<RowText> text_;
    // Made only on a failure: even an empty QSqlError costs an allocation,
    // and a run executes millions of statements.
    QSqlError error_;
};

// True when the connection Qt's SQLite driver holds belongs to the SQLite
// library this program links: SQLite's source id through the driver equals
// this library's, and the driver's sqlite3_open_v2 is this library's. A Qt
// that carries its own SQLite hands over another library's handle, which
// this library's functions must never be given; the connection's statements
// then go through Qt's own query path.
bool SqliteHandleIsOurs(const QSqlDatabase& db);

// Inserts rows into `into` (a quoted table and its quoted columns, "t" ("a",
// "b")), columnCount values a row, a group of rows a statement: SQLite's own
// cost of a statement (starting it, its cursors, ending it) is then paid
// once a group instead of once a row. fill gives one row's values in column
// order; a null QString is SQL NULL. Returns the first failure, with nothing
// written of the statement that failed (its group of rows), or an invalid
// QSqlError when every row was written.
QSqlError InsertSqliteRows(const QSqlDatabase& db, const QString& into, int columnCount, qsizetype rowCount,
                           const std::function<void(qsizetype row, QStringList& values)>& fill);
