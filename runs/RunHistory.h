#pragma once

#include "RunJournal.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Reads a user database's run journal for whoever shows it; changes
// nothing. Every failure (no such database, no journal, no such run) raises
// VelmoraError saying what to do.
class RunHistory {
public:
    // dataBase: the DataBase text (a SQLite file or a postgresql:// URI).
    explicit RunHistory(const QString& dataBase, int serverTimeoutMs = 0);
    ~RunHistory();
    RunHistory(const RunHistory&) = delete;
    RunHistory& operator=(const RunHistory&) = delete;

    // Newest first, at most `limit`.
    std::vector<JournalRun> Runs(int limit);
    JournalRun Run(qint64 id);
    void ForEachChange(qint64 id, const std::function<void(AccountChange& change)>& take);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
