/*
 * Builds PostgreSQL array literals column by column. Each column keeps its elements as
 * comma-separated text plus a count. Values wraps each column in braces for binding, and Unnest
 * writes the SQL that turns the bound arrays back into rows.
 */
#include "ArrayParameters.h"

#include <algorithm>

ArrayParameters::ArrayParameters(int columns)
    : columns_(static_cast<std::size_t>(columns)),
      counts_(static_cast<std::size_t>(columns), 0)
{
}

void ArrayParameters::Append(int column, QStringView value)
{
    QString& text = columns_[static_cast<std::size_t>(column)];
    if (counts_[static_cast<std::size_t>(column)]++ > 0)
        text += u',';
    text += u'"';
    qsizetype from = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // Each quote or backslash gets a backslash before it, so a"b becomes "a\"b". The character
        // itself goes out with the next chunk, because from stays on it.
        if (value[i] == u'"' || value[i] == u'\\') {
            text += value.mid(from, i - from);
            text += u'\\';
            from = i;
        }
    }
    text += value.mid(from);
    text += u'"';
}

void ArrayParameters::AppendNull(int column)
{
    QString& text = columns_[static_cast<std::size_t>(column)];
    if (counts_[static_cast<std::size_t>(column)]++ > 0)
        text += u',';
    // An unquoted NULL is an array NULL, unlike the quoted text "NULL" that Append would produce.
    text += QLatin1String("NULL");
}

qsizetype ArrayParameters::Rows() const
{
    // Reads only the first column's count, which holds because every column gets one value per
    // row.
    return counts_.empty() ? 0 : counts_.front();
}

QStringList ArrayParameters::Values() const
{
    QStringList values;
    values.reserve(static_cast<qsizetype>(columns_.size()));
    for (const QString& column : columns_)
        values << u'{' + column + u'}';
    return values;
}

void ArrayParameters::Clear()
{
    for (QString& column : columns_)
        column.clear();
    std::fill(counts_.begin(), counts_.end(), 0);
}

QString ArrayParameters::Unnest(int columns)
{
    return QStringLiteral("unnest(%1)").arg(QStringList(columns, QStringLiteral("CAST(? AS text[])")).join(u", "));
}
