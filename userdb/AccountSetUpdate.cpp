/*
 * Sends many login updates through one prepared set-update statement. Each login and its written
 * values are appended as one row of arrays: array 0 holds the login and arrays 1 onward the
 * written columns in AccountRow order, matching SetUpdateSql. Add sends as soon as
 * RowsPerStatement rows are gathered, and Finish sends the rest.
 */
#include "AccountSetUpdate.h"

AccountSetUpdate::AccountSetUpdate(UserDatabase& db, const AccountRow& row)
    : db_(db),
      row_(row),
      statement_(row.SetUpdateSql(), QStringLiteral("update the accounts")),
      rows_(1 + static_cast<int>(row.Written().size()))
{
}

qsizetype AccountSetUpdate::Add(const QString& login, const AccountValues& values)
{
    rows_.Append(0, login);
    int index = 1;
    for (AccountColumn column : row_.Written()) {
        const QString& value = values[column];
        if (value.isNull())
            rows_.AppendNull(index++);
        else
            rows_.Append(index++, value);
    }
    // At exactly 10000 rows the batch goes out and the count is returned; otherwise 0, since
    // nothing was sent.
    return rows_.Rows() == RowsPerStatement ? Finish() : 0;
}

qsizetype AccountSetUpdate::Finish()
{
    const qsizetype count = rows_.Rows();
    if (count == 0)
        return 0;
    db_.Execute(statement_, rows_.Values());
    // Cleared only after Execute returns; if it raises, the gathered rows stay in rows_.
    rows_.Clear();
    return count;
}
