#include "SqliteRows.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QStringEncoder>
#include <QVariant>

#include "StatementFaults.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace {

QSqlError SqliteError(sqlite3* handle, int code)
{
    return QSqlError(QStringLiteral("Unable to execute statement"), QString::fromUtf8(sqlite3_errmsg(handle)),
                     QSqlError::StatementError, QString::number(code));
}

// SQLite's connection under Qt's driver: nothing when the connection is no
// SQLite one, a null handle when it is closed.
std::optional<sqlite3*> SqliteHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return std::nullopt;
    return *static_cast<sqlite3* const*>(handle.constData());
}

// The library file that holds an address; empty when none does.
QByteArray LibraryHolding(const void* address)
{
    Dl_info info{};
    return address && dladdr(address, &info) && info.dli_fname ? QByteArray(info.dli_fname) : QByteArray();
}

// sqlite3_open_v2 as the library of Qt's driver (the plugin, or what it
// links) resolves it: nothing when the plugin keeps its SQLite to itself.
const void* DriversOpenFunction(const QSqlDriver* driver)
{
    // The driver's virtual table lies in its plugin's file.
    const QByteArray plugin = LibraryHolding(*reinterpret_cast<void* const*>(driver));
    if (plugin.isEmpty())
        return nullptr;
    void* library = dlopen(plugin.constData(), RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    const void* open = dlsym(library, "sqlite3_open_v2");
    dlclose(library);
    return open;
}

}  // namespace

bool SqliteHandleIsOurs(const QSqlDatabase& db)
{
    if (SqliteHandleMismatchForced() || !SqliteHandle(db) || !db.driver())
        return false;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT sqlite_source_id()")) || !query.next()
        || query.value(0).toString() != QLatin1String(sqlite3_sourceid()))
        return false;
    const void* ours = reinterpret_cast<const void*>(&sqlite3_open_v2);
    const void* drivers = DriversOpenFunction(db.driver());
    return drivers == ours && LibraryHolding(drivers) == LibraryHolding(ours);
}

// The values of a statement's rows as UTF-8, back to back in one buffer
// reused from execution to execution: no allocation a value, and nothing for
// SQLite to convert. A span's start of -1 is a NULL.
struct SqliteStatement::RowText {
    void Clear()
    {
        used = 0;
        spans.clear();
    }
    void Append(const QStringList& values, bool nullAsEmpty)
    {
        qsizetype needed = 0;
        for (const QString& value : values)
            needed += value.size() * 3;
        // Spans are offsets, so growing the buffer moves nothing bound yet.
        if (bytes.size() < used + needed)
            bytes.resize(std::max(used + needed, bytes.size() * 2));
        char* const begin = bytes.data();
        char* end = begin + used;
        for (const QString& value : values) {
            if (value.isNull() && !nullAsEmpty) {
                spans.emplace_back(-1, 0);
                continue;
            }
            encoder.resetState();  // each value is whole
            char* const start = end;
            end = encoder.appendToBuffer(end, value);
            spans.emplace_back(start - begin, end - start);
        }
        used = end - begin;
    }
    QStringEncoder encoder{QStringEncoder::Utf8};
    QByteArray bytes;
    qsizetype used = 0;
    std::vector<std::pair<qsizetype, qsizetype>> spans;
};

SqliteStatement::SqliteStatement()
    : text_(std::make_unique<RowText>())
{
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(statement_);
}

QSqlError SqliteStatement::Prepare(const QSqlDatabase& db, const QString& sql)
{
    const std::optional<sqlite3*> handle = SqliteHandle(db);
    if (!handle)
        return QSqlError(QStringLiteral("not an SQLite connection"), QString(), QSqlError::ConnectionError);
    handle_ = *handle;
    if (!handle_)
        return QSqlError(QStringLiteral("the connection is closed"), QString(), QSqlError::ConnectionError);
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    const QByteArray text = sql.toUtf8();
    const int code = sqlite3_prepare_v2(handle_, text.constData(), int(text.size()), &statement_, nullptr);
    return code == SQLITE_OK ? QSqlError() : SqliteError(handle_, code);
}

bool SqliteStatement::Execute(const QStringList& values, bool nullAsEmpty)
{
    text_->Clear();
    text_->Append(values, nullAsEmpty);
    return ExecuteAppended();
}

void SqliteStatement::AppendRow(const QStringList& values)
{
    text_->Append(values, false);
}

bool SqliteStatement::ExecuteAppended()
{
    const std::vector<std::pair<qsizetype, qsizetype>>& spans = text_->spans;
    bool bound = true;
    for (std::size_t i = 0; bound && i < spans.size(); ++i) {
        const auto [start, size] = spans[i];
        // The text stays put until the next execution: SQLite need not copy it.
        const int code = start < 0 ? sqlite3_bind_null(statement_, int(i) + 1)
                                   : sqlite3_bind_text(statement_, int(i) + 1, text_->bytes.constData() + start,
                                                       int(size), SQLITE_STATIC);
        if (code != SQLITE_OK) {
            error_ = SqliteError(handle_, code);
            bound = false;
        }
    }
    text_->Clear();
    if (!bound)
        return false;
    int code = SQLITE_ROW;
    while (code == SQLITE_ROW)
        code = sqlite3_step(statement_);
    if (code != SQLITE_DONE)
        error_ = SqliteError(handle_, sqlite3_extended_errcode(handle_));
    sqlite3_reset(statement_);
    return code == SQLITE_DONE;
}

namespace {

// Rows a statement: as many as SQLite's limit on parameters allows, up to
// where a larger group no longer saves anything measurable.
qsizetype RowsAStatement(const QSqlDatabase& db, int columnCount)
{
    constexpr qsizetype kMostRows = 32;
    const std::optional<sqlite3*> handle = SqliteHandle(db);
    if (columnCount <= 0 || !handle || !*handle)
        return 1;
    const int parameters = sqlite3_limit(*handle, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    return std::clamp<qsizetype>(parameters / columnCount, 1, kMostRows);
}

QString InsertStatement(const QString& into, int columnCount, qsizetype rows)
{
    const QString row = u'(' + QStringList(columnCount, QStringLiteral("?")).join(u", ") + u')';
    return QStringLiteral("INSERT INTO %1 VALUES %2").arg(into, QStringList(rows, row).join(u", "));
}

}  // namespace

QSqlError InsertSqliteRows(const QSqlDatabase& db, const QString& into, int columnCount, qsizetype rowCount,
                           const std::function<void(qsizetype row, QStringList& values)>& fill)
{
    const qsizetype group = std::min(RowsAStatement(db, columnCount), std::max<qsizetype>(rowCount, 1));
    // Whole groups first, then what is left one row a statement.
    const qsizetype grouped = rowCount - rowCount % group;
    SqliteStatement statement;
    QStringList row;
    for (qsizetype first = 0; first < rowCount;) {
        const qsizetype rows = first < grouped ? group : 1;
        if (first == 0 || first == grouped) {
            if (const QSqlError error = statement.Prepare(db, InsertStatement(into, columnCount, rows));
                error.isValid())
                return error;
        }
        for (qsizetype i = first; i < first + rows; ++i) {
            row.clear();
            fill(i, row);
            if (row.size() != columnCount)
                return QSqlError(
                    QStringLiteral("the values of row %1 do not match the %2 columns").arg(i + 1).arg(columnCount),
                    QString(), QSqlError::StatementError);
            statement.AppendRow(row);
        }
        if (!statement.ExecuteAppended())
            return statement.Error();
        first += rows;
    }
    return QSqlError();
}
