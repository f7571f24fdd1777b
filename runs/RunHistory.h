#pragma once

#include "RunJournal.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// One changed account of a run as the History window lists it: its number
// in the run, the change, and why a newly blocked account was blocked.
struct JournalChangeRow {
    qint64 Seq = 0;
    AccountChange Change;
    QString Reason;
};

// A page of a run's changes: LastSeq is where the next page starts; End, no
// change after it.
struct JournalChangePage {
    std::vector<JournalChangeRow> Rows;
    qint64 LastSeq = 0;
    bool End = false;
};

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
    // Up to `count` changes of run `id` after the one numbered `afterSeq`
    // (0: from the first), only those ChangeMatchesFilter keeps. A filter
    // that keeps few reads on through the run until the page is full.
    JournalChangePage ChangesAfter(qint64 id, qint64 afterSeq, int count, const QString& filter);
    // Fills in the Reason of the rows' newly blocked accounts, as the
    // journal keeps them (none in a journal without reasons).
    void ReadBlockReasons(qint64 id, std::vector<JournalChangeRow>& rows);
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
