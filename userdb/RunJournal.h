#pragma once

#include "AccountChange.h"
#include "UserDatabase.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Where a run's people came from, as its journal keeps it.
struct JournalSource {
    QString Kind;  // a SourceKindName: workbook or directory (an undo: the undone run's)
    // A workbook: the file as it was read.
    QString Path;
    qint64 Size = -1;
    QString Sha256;  // hex
    // A directory: where and what was searched.
    QString Server;
    QString BaseDN;
    QString Group;
    QString Filter;
};

// One committed run as its journal keeps it.
struct JournalRun {
    qint64 Id = 0;
    QDateTime Started;  // UTC
    QDateTime Ended;    // UTC
    QString Program;    // VelmoraTesselAD, VelmoraTesselExcel, velmora-sync
    QString Mode;       // a SourceKindName
    QString User;       // the operating system's user
    QString Host;
    JournalSource Source;
    RunCounts Counts;
    std::optional<qint64> UndoOf;
    std::optional<qint64> UndoneBy;
};

// The runs a user database has seen, kept in its own tables inside the same
// transaction as the changes they describe: a run that is undone leaves no
// entry, a committed one always leaves one. The tables come from the
// shipped schema only; without them runs work as before and keep nothing.
// Never holds a password. Failures raise VelmoraError.
class RunJournal {
public:
    // The layout of the journal tables this program reads and writes.
    static constexpr int Layout = 2;

    explicit RunJournal(UserDatabase& db);

    // True when the database has the journal tables, false when it has none
    // of them. Raises VelmoraError when only some are there (naming those
    // missing and the file that adds them) or when they have a layout newer
    // than this program knows.
    bool Present();
    // The layout the journal's tables record (call when Present() is true).
    int LayoutVersion();
    // True when the journal keeps why accounts were blocked (layout 2; an
    // older journal works without).
    bool HasBlockReasons();
    // Why the run blocked accounts, by change (seq, from 1); empty without
    // the table.
    QHash<qsizetype, QString> BlockReasons(qint64 runId);
    // A journal of an older layout works without the newer tables' facts:
    // what it lacks and the command that adds it.
    QString OlderLayoutText();
    // Why there is no journal and how to add one, for history and undo.
    QString MissingText() const;

    // The newest committed run that is neither undone nor an undo.
    std::optional<JournalRun> LastSourceRun();
    // Records a committed run and its changed accounts; returns its id.
    qint64 Record(const JournalRun& run, qsizetype changeCount, const std::function<AccountChange(qsizetype)>& change);
    void MarkUndone(qint64 runId, qint64 undoId);
    // Forgets runs that ended more than `days` days before `now` (0: none).
    void Prune(int days, const QDateTime& now);

    // Newest first, at most `limit`.
    std::vector<JournalRun> Runs(int limit);
    std::optional<JournalRun> Run(qint64 id);
    // Why a run is not there, without a closing full stop: pruned when it is
    // older than the oldest run kept (ids are never used twice).
    QString AbsentRunText(qint64 id);
    // The newest run not yet undone (an undo included).
    std::optional<JournalRun> NewestNotUndone();
    // The changed accounts of a run, in the order the run wrote them.
    void ForEachChange(qint64 runId, const std::function<void(AccountChange& change)>& take);
    // At most `limit` of them, those numbered after `afterSeq` (0: from the
    // first), each with its number in the run: a page of a run too large to
    // read at once.
    void ForEachChangeAfter(qint64 runId, qint64 afterSeq, int limit,
                            const std::function<void(qint64 seq, AccountChange& change)>& take);

    // Every journaled change of one login (letter case ignored, as the runs
    // match logins), newest run first, each with its run.
    void ForEachChangeOfLogin(const QString& login,
                              const std::function<void(const JournalRun& run, AccountChange& change)>& take);

private:
    // The shipped script that adds the journal, as a command for this database.
    QString SchemaCommand() const;
    std::vector<JournalRun> ReadRuns(const QString& condition, const QStringList& values);

    UserDatabase& db_;
    std::optional<bool> hasBlockReasons_;
};

// The journal's times as text: ISO 8601 in UTC, to the second.
QString JournalTime(const QDateTime& time);
