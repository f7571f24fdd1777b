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
    // Each change carries its BlockReason where the journal keeps reasons.
    void ForEachChange(qint64 id, const std::function<void(AccountChange& change)>& take);
    // Why the run blocked accounts, by the change's place in the run (from
    // 1, as ForEachChange gives them); empty for a journal without reasons.
    QHash<qsizetype, QString> BlockReasons(qint64 id);
    // A person's story: every change of the login, newest first.
    void ForEachChangeOfLogin(const QString& login,
                              const std::function<void(const JournalRun& run, AccountChange& change)>& take);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
