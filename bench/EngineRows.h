#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

// The floor of a run's database work: the rows a run left in a SQLite user
// database, read back and written again by SQLite alone (a prepared
// statement a row, bound values, one transaction). No code of this project
// is on that path, so no change to it can go below it.

// Rows of one table, read back from a database. Without a key they are
// inserted; with one each updates the row of the same key value.
struct EngineTable {
    std::string Table;
    std::string Key;
    std::vector<std::string> Columns;
    std::vector<std::optional<std::string>> Values;  // row after row
};

// Every row of `table` in `database` that `condition` (the bench's own SQL)
// selects. Raises std::runtime_error.
EngineTable ReadEngineTable(const QString& database, const std::string& table, const std::string& condition,
                            const std::string& key = {});

// The rows a first and a second run into one database with the journal
// write: read from it as the first run left it (`created`) and as the second
// did (`updated`, whose accounts update those of the same login).
struct RunRows {
    std::vector<EngineTable> First;
    std::vector<EngineTable> Second;
};
RunRows ReadRunRows(const QString& created, const QString& updated);

// SQLite alone writing the rows of one pass (0: the first run, 1: the
// second) of ReadRunRows(created, updated) into `database`, in a child
// process of this program, so that the rows it holds weigh on no measurement
// of this one (a child inherits its parent's peak memory). The program's main
// hands the arguments after EngineChildFlag to RunEngineChild. Returns the
// write's seconds; raises std::runtime_error.
inline constexpr char EngineChildFlag[] = "--child-engine";
double WriteRunRowsInChild(const QString& created, const QString& updated, int pass, const QString& database);
int RunEngineChild(const QStringList& arguments);

// Opens `database` with the runs' own settings (a full disk sync at the
// commit, the same page cache), writes every table's rows in one
// transaction and closes it: the seconds from opening to closed. Raises
// std::runtime_error.
double WriteEngineRows(const QString& database, const std::vector<EngineTable>& tables);
