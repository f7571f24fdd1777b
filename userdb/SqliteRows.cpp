#include "SqliteRows.h"

#include <QSqlDriver>
#include <QStringEncoder>
#include <QVariant>

#include <sqlite3.h>

#include <utility>
#include <vector>

namespace {

QSqlError SqliteError(sqlite3* handle, int code)
{
    return QSqlError(QStringLiteral("Unable to execute statement"), QString::fromUtf8(sqlite3_errmsg(handle)),
                     QSqlError::StatementError, QString::number(code));
}

// A row's values as UTF-8, back to back in one buffer reused from row to
// row: no allocation a value, and nothing for SQLite to convert. A span's
// start of -1 is a NULL.
struct RowText {
    void Encode(const QStringList& values)
    {
        qsizetype needed = 0;
        for (const QString& value : values)
            needed += value.size() * 3;
        bytes.resize(needed);
        spans.clear();
        char* const begin = bytes.data();
        char* end = begin;
        for (const QString& value : values) {
            if (value.isNull()) {
                spans.emplace_back(-1, 0);
                continue;
            }
            encoder.resetState();  // each value is whole
            char* const start = end;
            end = encoder.appendToBuffer(end, value);
            spans.emplace_back(start - begin, end - start);
        }
    }
    QStringEncoder encoder{QStringEncoder::Utf8};
    QByteArray bytes;
    std::vector<std::pair<qsizetype, qsizetype>> spans;
};

// Finalizes the statement however the rows end.
struct PreparedStatement {
    ~PreparedStatement() { sqlite3_finalize(statement); }
    sqlite3_stmt* statement = nullptr;
};

}  // namespace

QSqlError ExecuteSqliteRows(const QSqlDatabase& db, const QString& sql, qsizetype rowCount,
                            const std::function<void(qsizetype row, QStringList& values)>& fill)
{
    const QVariant handleValue = db.driver()->handle();
    if (qstrcmp(handleValue.typeName(), "sqlite3*") != 0)
        return QSqlError(QStringLiteral("not an SQLite connection"), QString(), QSqlError::ConnectionError);
    sqlite3* handle = *static_cast<sqlite3* const*>(handleValue.constData());
    if (!handle)
        return QSqlError(QStringLiteral("the connection is closed"), QString(), QSqlError::ConnectionError);
    PreparedStatement prepared;
    const QByteArray text = sql.toUtf8();
    int code = sqlite3_prepare_v2(handle, text.constData(), int(text.size()), &prepared.statement, nullptr);
    if (code != SQLITE_OK)
        return SqliteError(handle, code);
    QStringList values;
    RowText rowText;
    for (qsizetype row = 0; row < rowCount; ++row) {
        values.clear();
        fill(row, values);
        rowText.Encode(values);
        for (int i = 0; i < values.size(); ++i) {
            const auto [start, size] = rowText.spans[std::size_t(i)];
            // The row's text stays put until the next row: SQLite need not copy it.
            code = start < 0 ? sqlite3_bind_null(prepared.statement, i + 1)
                             : sqlite3_bind_text(prepared.statement, i + 1, rowText.bytes.constData() + start,
                                                 int(size), SQLITE_STATIC);
            if (code != SQLITE_OK)
                return SqliteError(handle, code);
        }
        code = sqlite3_step(prepared.statement);
        if (code != SQLITE_DONE && code != SQLITE_ROW)
            return SqliteError(handle, sqlite3_extended_errcode(handle));
        sqlite3_reset(prepared.statement);
    }
    return QSqlError();
}
