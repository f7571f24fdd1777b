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

}  // namespace

// A row's values as UTF-8, back to back in one buffer reused from row to
// row: no allocation a value, and nothing for SQLite to convert. A span's
// start of -1 is a NULL.
struct SqliteStatement::RowText {
    void Encode(const QStringList& values, bool nullAsEmpty)
    {
        qsizetype needed = 0;
        for (const QString& value : values)
            needed += value.size() * 3;
        bytes.resize(needed);
        spans.clear();
        char* const begin = bytes.data();
        char* end = begin;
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
    }
    QStringEncoder encoder{QStringEncoder::Utf8};
    QByteArray bytes;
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
    const QVariant handleValue = db.driver() ? db.driver()->handle() : QVariant();
    if (qstrcmp(handleValue.typeName(), "sqlite3*") != 0)
        return QSqlError(QStringLiteral("not an SQLite connection"), QString(), QSqlError::ConnectionError);
    handle_ = *static_cast<sqlite3* const*>(handleValue.constData());
    if (!handle_)
        return QSqlError(QStringLiteral("the connection is closed"), QString(), QSqlError::ConnectionError);
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    const QByteArray text = sql.toUtf8();
    const int code = sqlite3_prepare_v2(handle_, text.constData(), int(text.size()), &statement_, nullptr);
    return code == SQLITE_OK ? QSqlError() : SqliteError(handle_, code);
}

QSqlError SqliteStatement::Execute(const QStringList& values, bool nullAsEmpty)
{
    text_->Encode(values, nullAsEmpty);
    for (int i = 0; i < values.size(); ++i) {
        const auto [start, size] = text_->spans[std::size_t(i)];
        // The row's text stays put until the next execution: SQLite need not
        // copy it.
        const int code = start < 0 ? sqlite3_bind_null(statement_, i + 1)
                                   : sqlite3_bind_text(statement_, i + 1, text_->bytes.constData() + start, int(size),
                                                       SQLITE_STATIC);
        if (code != SQLITE_OK)
            return SqliteError(handle_, code);
    }
    int code = SQLITE_ROW;
    while (code == SQLITE_ROW)
        code = sqlite3_step(statement_);
    const QSqlError error = code == SQLITE_DONE ? QSqlError() : SqliteError(handle_, sqlite3_extended_errcode(handle_));
    sqlite3_reset(statement_);
    return error;
}

QSqlError ExecuteSqliteRows(const QSqlDatabase& db, const QString& sql, qsizetype rowCount,
                            const std::function<void(qsizetype row, QStringList& values)>& fill)
{
    SqliteStatement statement;
    if (const QSqlError error = statement.Prepare(db, sql); error.isValid())
        return error;
    QStringList values;
    for (qsizetype row = 0; row < rowCount; ++row) {
        values.clear();
        fill(row, values);
        if (const QSqlError error = statement.Execute(values, false); error.isValid())
            return error;
    }
    return QSqlError();
}
