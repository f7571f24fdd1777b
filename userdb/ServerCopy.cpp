#include "ServerCopy.h"

#include <QStringEncoder>

#include <algorithm>

namespace {

QSqlError ConnectionError(PGconn* connection)
{
    return QSqlError(QStringLiteral("Unable to copy rows"), QString::fromUtf8(PQerrorMessage(connection)),
                     QSqlError::ConnectionError);
}

QSqlError ResultError(const PGresult* result)
{
    return QSqlError(QStringLiteral("Unable to copy rows"), QString::fromUtf8(PQresultErrorMessage(result)),
                     QSqlError::StatementError, QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE)));
}

// Reads every result left on the connection, so that it is idle again for
// the driver; the first error among them is the answer.
QSqlError DrainResults(PGconn* connection)
{
    QSqlError error;
    while (PGresult* result = PQgetResult(connection)) {
        const ExecStatusType status = PQresultStatus(result);
        if (!error.isValid() && status != PGRES_COMMAND_OK && status != PGRES_COPY_IN)
            error = ResultError(result);
        PQclear(result);
    }
    if (!error.isValid() && PQstatus(connection) == CONNECTION_BAD)
        error = ConnectionError(connection);
    return error;
}

// The letter after the backslash that stands for a character COPY's text
// format cannot carry as it is, or 0 for any other character.
char EscapeLetter(char16_t c)
{
    switch (c) {
    case u'\\':
        return '\\';
    case u'\t':
        return 't';
    case u'\n':
        return 'n';
    case u'\r':
        return 'r';
    default:
        return 0;
    }
}

bool NeedsEscape(QStringView value)
{
    return std::any_of(value.begin(), value.end(), [](QChar c) { return EscapeLetter(c.unicode()) != 0; });
}

QString Escaped(QStringView value)
{
    QString escaped;
    escaped.reserve(value.size() + 8);
    for (const QChar c : value) {
        if (const char letter = EscapeLetter(c.unicode())) {
            escaped += u'\\';
            escaped += QLatin1Char(letter);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

void ServerCopy::AppendRow(const QStringList& values, QByteArray& out)
{
    thread_local QStringEncoder encoder(QStringEncoder::Utf8);
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += '\t';
        const QString& value = values[i];
        if (value.isNull()) {
            out += "\\N";
            continue;
        }
        const QString escaped = NeedsEscape(value) ? Escaped(value) : QString();
        const QStringView text = escaped.isNull() ? QStringView(value) : QStringView(escaped);
        const qsizetype at = out.size();
        out.resize(at + text.size() * 3);
        encoder.resetState();  // each value is whole
        char* const end = encoder.appendToBuffer(out.data() + at, text);
        out.resize(end - out.constData());
    }
    out += '\n';
}

QSqlError ServerCopy::Rows(PGconn* connection, const QString& copySql, qsizetype rowCount, const Fill& fill,
                           const Exchange& exchange)
{
    if (!connection)
        return QSqlError(QStringLiteral("not a PostgreSQL connection"), QString(), QSqlError::ConnectionError);
    const QByteArray sql = copySql.toUtf8();
    QSqlError error;
    const bool started = exchange([&] {
        PGresult* result = PQexec(connection, sql.constData());
        const bool copying = PQresultStatus(result) == PGRES_COPY_IN;
        if (!copying)
            error = ResultError(result);
        PQclear(result);
        return copying;
    });
    if (!started) {
        const QSqlError left = DrainResults(connection);
        return error.isValid() ? error : left;
    }
    QByteArray chunk;
    chunk.reserve(ChunkBytes + ChunkBytes / 4);
    const auto put = [&] {
        const bool sent = chunk.isEmpty() || exchange([&] {
                              return PQputCopyData(connection, chunk.constData(), int(chunk.size())) == 1;
                          });
        chunk.resize(0);  // keeps its room for the next chunk
        return sent;
    };
    QStringList values;
    bool sent = true;
    try {
        for (qsizetype row = 0; row < rowCount && sent; ++row) {
            values.clear();
            fill(row, values);
            AppendRow(values, chunk);
            if (chunk.size() >= ChunkBytes)
                sent = put();
        }
        sent = sent && put();
    } catch (...) {
        // Nothing else may go on the connection before the stream ends.
        exchange([&] {
            PQputCopyEnd(connection, "the client stopped sending");
            DrainResults(connection);
            return true;
        });
        throw;
    }
    if (!sent)
        error = ConnectionError(connection);
    // Ends the stream; a stream that failed on the way is ended as failed,
    // so the server keeps none of it.
    exchange([&] { return PQputCopyEnd(connection, sent ? nullptr : "the client stopped sending") == 1; });
    QSqlError answer;
    exchange([&] {
        answer = DrainResults(connection);
        return true;
    });
    return error.isValid() ? error : answer;
}
