#pragma once

#include <QSqlError>
#include <QString>
#include <QStringList>

#include <libpq-fe.h>

#include <functional>

// Rows written into a table of a PostgreSQL server with COPY … FROM STDIN on
// the connection of Qt's driver, inside its open transaction: the server
// takes them as one stream, without a statement or a parameter a row, which
// makes it the fastest way in for many rows. Each row's values (a null
// QString: SQL NULL) go in COPY's text format; nothing in them is ever read
// as SQL. Needs nothing beyond INSERT on the table.
class ServerCopy {
public:
    // Runs one exchange with the server and returns what it returned; the
    // caller's watch goes around it (it may throw when the server is silent).
    using Exchange = std::function<bool(const std::function<bool()>& call)>;
    using Fill = std::function<void(qsizetype row, QStringList& values)>;

    // Bytes handed to libpq at a time.
    static constexpr qsizetype ChunkBytes = 1 << 20;

    // Streams the rows through `copySql` (COPY <table> (<columns>) FROM
    // STDIN). Returns the server's refusal (nothing of the rows is then
    // written, and the transaction is aborted), or an invalid QSqlError.
    static QSqlError Rows(PGconn* connection, const QString& copySql, qsizetype rowCount, const Fill& fill,
                          const Exchange& exchange);

    // A row in COPY's text format, appended to `out`: tab between values,
    // \N for NULL, backslash escapes for backslash, tab, newline and return.
    static void AppendRow(const QStringList& values, QByteArray& out);
};
