#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

// Many rows for a database server in one statement: each column of the rows
// travels as one text[] value, and the statement takes them apart with
// unnest. Qt's driver quotes each bound value into the EXECUTE of its
// prepared statement; PostgreSQL's array input reads each element back
// exactly (quoted, with its backslashes and quotes escaped), so no value can
// change what the statement does. A NUL cannot travel this way: runs refuse
// it before they write.
class ArrayParameters {
public:
    explicit ArrayParameters(int columns);

    // Appends to one column; every column must get one value a row.
    void Append(int column, QStringView value);
    // A SQL NULL in that column.
    void AppendNull(int column);
    qsizetype Rows() const;
    bool IsEmpty() const { return Rows() == 0; }
    // One array literal per column, bound in order.
    QStringList Values() const;
    void Clear();

    // "unnest(CAST(? AS text[]), ...)" for as many columns.
    static QString Unnest(int columns);

private:
    std::vector<QString> columns_;
    std::vector<qsizetype> counts_;
};
