#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

#include <functional>

// One write statement executed once per row on an open SQLite connection of
// Qt's, its values bound straight into SQLite's own prepared statement. Qt
// binds each value through a name it formats and looks up, which at a few
// dozen values a row costs more than SQLite's write of the row; this costs
// a copy of the text. A null QString is bound as SQL NULL. Runs inside the
// connection's open transaction like any other statement.
//
// Returns the first failure (nothing of its row written), or an invalid
// QSqlError when every row was written.
QSqlError ExecuteSqliteRows(const QSqlDatabase& db, const QString& sql, qsizetype rowCount,
                            const std::function<void(qsizetype row, QStringList& values)>& fill);
