#include "SqliteRows.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace {

QSqlError SqliteError(sqlite3* handle, int code)
{
    return QSqlError(QStringLiteral("Unable to execute statement"), QString::fromUtf8(sqlite3_errmsg(handle)),
                     QSqlError::StatementError, QString::number(code));
}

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
    for (qsizetype row = 0; row < rowCount; ++row) {
        values.clear();
        fill(row, values);
        for (int i = 0; i < values.size(); ++i) {
            const QString& value = values[i];
            code = value.isNull() ? sqlite3_bind_null(prepared.statement, i + 1)
                                  : sqlite3_bind_text16(prepared.statement, i + 1, value.utf16(), int(value.size() * 2),
                                                        SQLITE_TRANSIENT);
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
