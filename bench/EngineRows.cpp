/*
 * Times SQLite on its own writing back the rows a sync run left. Rows are read into EngineTables
 * with SELECT *, then written with one prepared INSERT or UPDATE per table inside a single
 * transaction, and the elapsed seconds are returned. WriteRunRowsInChild starts this program again
 * with EngineChildFlag, and RunEngineChild does the reading and writing in that child. The seconds
 * come back on the child's standard output as one seconds= line. Errors throw std::runtime_error
 * throughout.
 */
#include "EngineRows.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Connection Open(const QString& database, int flags)
{
    sqlite3* handle = nullptr;
    const int code = sqlite3_open_v2(database.toUtf8().constData(), &handle, flags, nullptr);
    // The handle is wrapped before the code is checked, because sqlite3_open_v2 can return a
    // handle even when it fails, and that handle still has to be closed.
    Connection connection(handle, &sqlite3_close);
    if (code != SQLITE_OK)
        throw std::runtime_error("cannot open " + database.toStdString());
    return connection;
}

void Check(sqlite3* handle, int code, const std::string& what)
{
    // DONE and ROW count as success, so the same check serves the results of sqlite3_step.
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
        throw std::runtime_error(what + ": " + sqlite3_errmsg(handle));
}

Statement Prepare(sqlite3* handle, const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    Check(handle, sqlite3_prepare_v2(handle, sql.c_str(), int(sql.size()), &statement, nullptr), sql);
    return Statement(statement, &sqlite3_finalize);
}

void Execute(sqlite3* handle, const char* sql)
{
    Check(handle, sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), sql);
}

std::string Quoted(const std::string& name)
{
    return '"' + name + '"';
}

std::string WriteStatement(const EngineTable& table)
{
    std::string sql;
    // Without a key every column is inserted: columns a and b give INSERT INTO "t" ("a", "b")
    // VALUES (?, ?).
    if (table.Key.empty()) {
        std::string columns, marks;
        for (const std::string& column : table.Columns) {
            columns += (columns.empty() ? "" : ", ") + Quoted(column);
            marks += marks.empty() ? "?" : ", ?";
        }
        return "INSERT INTO " + Quoted(table.Table) + " (" + columns + ") VALUES (" + marks + ")";
    }
    // The key is bound last: its column's value goes into the WHERE.
    std::string settings;
    for (const std::string& column : table.Columns) {
        if (column != table.Key)
            settings += (settings.empty() ? "" : ", ") + Quoted(column) + " = ?";
    }
    // Columns Login, Name and Mail with key Login give UPDATE "t" SET "Name" = ?, "Mail" = ? WHERE
    // "Login" = ?.
    return "UPDATE " + Quoted(table.Table) + " SET " + settings + " WHERE " + Quoted(table.Key) + " = ?";
}

void Bind(sqlite3* handle, sqlite3_stmt* statement, int index, const std::optional<std::string>& value)
{
    // With SQLITE_STATIC SQLite does not copy the text, so each value in table.Values must live
    // until the step that uses it; the table is held for the whole write.
    Check(handle,
          value ? sqlite3_bind_text(statement, index, value->data(), int(value->size()), SQLITE_STATIC)
                : sqlite3_bind_null(statement, index),
          "bind");
}

void WriteTable(sqlite3* handle, const EngineTable& table)
{
    const Statement statement = Prepare(handle, WriteStatement(table));
    const std::size_t width = table.Columns.size();
    // keyIndex stays at width when no column matches the key, as with an empty key, and then
    // nothing is bound after the column loop.
    std::size_t keyIndex = width;
    for (std::size_t c = 0; c < width; ++c)
        keyIndex = table.Columns[c] == table.Key ? c : keyIndex;
    // Values is flat, width entries a row. With width 3 the rows start at 0, 3 and 6, and the row
    // + width bound skips any trailing partial row.
    for (std::size_t row = 0; row + width <= table.Values.size(); row += width) {
        int index = 1;
        for (std::size_t c = 0; c < width; ++c) {
            // The binding order matches WriteStatement: non-key columns fill the SET placeholders
            // in column order, and the key fills the final WHERE placeholder.
            if (c != keyIndex)
                Bind(handle, statement.get(), index++, table.Values[row + c]);
        }
        if (keyIndex < width)
            Bind(handle, statement.get(), index, table.Values[row + keyIndex]);
        Check(handle, sqlite3_step(statement.get()), "write " + table.Table);
        // Resetting lets the one prepared statement take the next row's bindings.
        sqlite3_reset(statement.get());
    }
}

}  // namespace

EngineTable ReadEngineTable(const QString& database, const std::string& table, const std::string& condition,
                            const std::string& key)
{
    const Connection connection = Open(database, SQLITE_OPEN_READONLY);
    const Statement select =
        Prepare(connection.get(), "SELECT * FROM " + Quoted(table) + " WHERE " + condition + " ORDER BY rowid");
    EngineTable rows{table, key, {}, {}};
    const int width = sqlite3_column_count(select.get());
    for (int c = 0; c < width; ++c)
        rows.Columns.emplace_back(sqlite3_column_name(select.get(), c));
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(select.get())) == SQLITE_ROW) {
        for (int c = 0; c < width; ++c) {
            // Every column is read as text, so numbers come back in SQLite's text form and NULL
            // becomes nullopt. The byte count is taken after the text, as SQLite requires.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), c));
            rows.Values.push_back(
                text ? std::optional<std::string>(std::string(text, std::size_t(sqlite3_column_bytes(select.get(), c))))
                     : std::nullopt);
        }
    }
    // The loop stops at the first code other than ROW; DONE passes this check, and anything else
    // throws.
    Check(connection.get(), code, "read " + table);
    return rows;
}

RunRows ReadRunRows(const QString& created, const QString& updated)
{
    RunRows rows;
    // The condition "1" selects every row of these tables.
    for (const char* table : {"users", "login_pas", "Departments"})
        rows.First.push_back(ReadEngineTable(created, table, "1"));
    rows.First.push_back(ReadEngineTable(created, "velmora_runs", "id = 1"));
    rows.First.push_back(ReadEngineTable(created, "velmora_run_changes", "run_id = 1"));
    // Keyed by Login, the second pass's users become updates of the rows with the same login.
    rows.Second.push_back(ReadEngineTable(updated, "users", "1", "Login"));
    rows.Second.push_back(ReadEngineTable(updated, "velmora_runs", "id = 2"));
    rows.Second.push_back(ReadEngineTable(updated, "velmora_run_changes", "run_id = 2"));
    return rows;
}

double WriteEngineRows(const QString& database, const std::vector<EngineTable>& tables)
{
    QElapsedTimer clock;
    clock.start();
    {
        const Connection connection = Open(database, SQLITE_OPEN_READWRITE);
        sqlite3* const handle = connection.get();
        Execute(handle, "PRAGMA synchronous = FULL");
        Execute(handle, "PRAGMA cache_size = -32768");
        // IMMEDIATE takes the write lock at the start; every table is written inside this one
        // transaction and committed once.
        Execute(handle, "BEGIN IMMEDIATE");
        for (const EngineTable& table : tables)
            WriteTable(handle, table);
        Execute(handle, "COMMIT");
    }
    return double(clock.nsecsElapsed()) / 1e9;
}

double WriteRunRowsInChild(const QString& created, const QString& updated, int pass, const QString& database)
{
    QProcess child;
    // The child's errors reach this program's stderr, while its standard output is kept for the
    // seconds line.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QLatin1String(EngineChildFlag), created, updated, QString::number(pass), database});
    double seconds = 0;
    // The wait has no time limit. A crash, a nonzero exit, or output that does not start with
    // seconds= all throw.
    if (!child.waitForFinished(-1) || child.exitCode() != 0
        || std::sscanf(child.readAllStandardOutput().constData(), "seconds=%lf", &seconds) != 1)
        throw std::runtime_error("SQLite alone could not write the run's rows into " + database.toStdString());
    return seconds;
}

int RunEngineChild(const QStringList& arguments)
{
    // Expects created, updated, pass and database, the arguments after the flag; any other count
    // returns 2.
    if (arguments.size() != 4)
        return 2;
    const RunRows rows = ReadRunRows(arguments[0], arguments[1]);
    // Pass 0 writes the first run's rows; any other number writes the second's.
    const double seconds = WriteEngineRows(arguments[3], arguments[2].toInt() == 0 ? rows.First : rows.Second);
    std::printf("seconds=%.6f\n", seconds);
    return 0;
}
