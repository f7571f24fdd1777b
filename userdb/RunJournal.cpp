/*
 * Reads and writes the run journal kept in the user database. velmora_runs holds one row per run,
 * and velmora_run_changes one row per account change, keyed by run_id and seq.
 * velmora_block_reasons, where present, holds the reason a change blocked an account, under the
 * same key. Present tells whether the journal exists and refuses one that is incomplete or newer
 * than Layout. Record writes a run with its changes, the Run and ForEach readers rebuild
 * JournalRun and AccountChange from rows, and Prune and MarkUndone maintain the journal.
 */
#include "RunJournal.h"

#include "AccountSnapshot.h"

#include "VelmoraError.h"

#include <utility>

namespace {

// Column order is the row index RunOf reads; Record drops the first entry, id, and binds the other
// 23 in the same order.
const QString RunColumns = QStringLiteral(
    "id, started, ended, program, mode, os_user, host, source_kind, source_path, source_size, source_sha256, "
    "source_server, source_base_dn, source_group, source_filter, created, reactivated, updated, unchanged, "
    "newly_blocked, skipped, departments_created, undo_of, undone_by");

// The journal's columns of the account values, in AccountColumn order.
const char* const ValueColumns[AccountColumnCount] = {"account_state", "fullname",  "department", "telephone",
                                                      "email",         "jobtitle",  "birth",      "description",
                                                      "state",         "can_update"};

// run_id, seq, login and change come first, then every value column with before_ and then with
// after_. A row thus has 4 + 2 × AccountColumnCount columns, which ValuesAt reads from offsets 4
// and 4 + AccountColumnCount.
QStringList ChangeColumnList()
{
    QStringList columns{QStringLiteral("run_id"), QStringLiteral("seq"), QStringLiteral("login"),
                        QStringLiteral("change")};
    for (const char* prefix : {"before_", "after_"}) {
        for (const char* column : ValueColumns)
            columns << QLatin1String(prefix) + QLatin1String(column);
    }
    return columns;
}

QString ChangeColumns()
{
    return ChangeColumnList().join(u", ");
}

QString Number(qint64 value)
{
    return QString::number(value);
}

QString OptionalNumber(const std::optional<qint64>& value)
{
    return value ? Number(*value) : QString();
}

// A SQL NULL, read as a null QString, gives no id; any other text goes through toLongLong, which
// gives 0 when the text is not a number.
std::optional<qint64> OptionalId(const QString& text)
{
    if (text.isNull())
        return std::nullopt;
    return text.toLongLong();
}

QDateTime TimeOf(const QString& text)
{
    // The stored text is parsed as ISO and then declared UTC without shifting it, matching what
    // JournalTime writes; text that does not parse gives an invalid time.
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    time.setTimeSpec(Qt::UTC);
    return time;
}

JournalRun RunOf(const UserDatabase::Row& row)
{
    JournalRun run;
    run.Id = row[0].toLongLong();
    run.Started = TimeOf(row[1]);
    run.Ended = TimeOf(row[2]);
    run.Program = row[3];
    run.Mode = row[4];
    run.User = row[5];
    run.Host = row[6];
    run.Source.Kind = row[7];
    run.Source.Path = row[8];
    // A NULL size becomes -1, the value Record writes back as NULL.
    run.Source.Size = row[9].isNull() ? -1 : row[9].toLongLong();
    run.Source.Sha256 = row[10];
    run.Source.Server = row[11];
    run.Source.BaseDN = row[12];
    run.Source.Group = row[13];
    run.Source.Filter = row[14];
    run.Counts.Created = row[15].toLongLong();
    run.Counts.Reactivated = row[16].toLongLong();
    run.Counts.Updated = row[17].toLongLong();
    run.Counts.Unchanged = row[18].toLongLong();
    run.Counts.NewlyBlocked = row[19].toLongLong();
    run.Counts.Skipped = row[20].toLongLong();
    run.Counts.DepartmentsCreated = row[21].toLongLong();
    run.UndoOf = OptionalId(row[22]);
    run.UndoneBy = OptionalId(row[23]);
    return run;
}

AccountValues ValuesAt(const UserDatabase::Row& row, int first)
{
    AccountValues values;
    for (int i = 0; i < AccountColumnCount; ++i)
        values.Columns[static_cast<std::size_t>(i)] = row[static_cast<std::size_t>(first + i)];
    return values;
}

// A row of ChangeColumns() as a change (its reason apart).
AccountChange ChangeOf(const UserDatabase::Row& row)
{
    AccountChange change;
    change.Login = row[2];
    // A change name that ChangeKindFromName does not know is read as an update. A created account
    // keeps Before empty, since its before_ columns were written as NULLs.
    change.Kind = ChangeKindFromName(row[3]).value_or(ChangeKind::Updated);
    if (change.Kind != ChangeKind::Created)
        change.Before = ValuesAt(row, 4);
    change.After = ValuesAt(row, 4 + AccountColumnCount);
    return change;
}

}  // namespace

QString JournalTime(const QDateTime& time)
{
    // Converted to UTC before formatting, so every stored time has the same offset and Prune's
    // cutoff compares like with like.
    return time.toUTC().toString(Qt::ISODate);
}

RunJournal::RunJournal(UserDatabase& db)
    : db_(db)
{
}

// Returns false only when all three tables are missing.
bool RunJournal::Present()
{
    const QStringList tables{QStringLiteral("velmora_journal_layout"), QStringLiteral("velmora_runs"),
                             QStringLiteral("velmora_run_changes")};
    QStringList missing;
    for (const QString& table : tables) {
        if (db_.TableColumns(table).isEmpty())
            missing << table;
    }
    if (missing.size() == tables.size())
        return false;
    // Part of a journal is none: runs would go on unrecorded, and only a
    // later undo would find out.
    if (!missing.isEmpty()) {
        throw VelmoraError(QStringLiteral("The run journal of the user database %1 lacks the table%2 %3: nothing "
                                          "was changed. Add the missing journal tables with: %4")
                               .arg(db_.DisplayName(), missing.size() > 1 ? QStringLiteral("s") : QString(),
                                    missing.join(QStringLiteral(", ")), SchemaCommand()),
                           DatabaseWrites::None, true);
    }
    const int layout = LayoutVersion();
    if (layout > Layout) {
        throw VelmoraError(QStringLiteral("The run journal of the user database %1 has layout %2, newer than "
                                          "layout %3 that this program knows: nothing was changed. Use the "
                                          "version of the tools that wrote it.")
                               .arg(db_.DisplayName())
                               .arg(layout)
                               .arg(Layout),
                           DatabaseWrites::None, true);
    }
    return true;
}

bool RunJournal::HasBlockReasons()
{
    // Looked up once per RunJournal and remembered, also when the table is absent.
    if (!hasBlockReasons_)
        hasBlockReasons_ = !db_.TableColumns(QStringLiteral("velmora_block_reasons")).isEmpty();
    return *hasBlockReasons_;
}

QHash<qsizetype, QString> RunJournal::BlockReasons(qint64 runId)
{
    // Empty when the database has no reasons table, so callers find no reason rather than failing.
    QHash<qsizetype, QString> reasons;
    if (!HasBlockReasons())
        return reasons;
    UserDatabase::Statement select(QStringLiteral("SELECT seq, reason FROM velmora_block_reasons WHERE run_id = ?"),
                                   QStringLiteral("read why the run blocked accounts"));
    db_.ExecuteEach(select, {Number(runId)},
                    [&reasons](const UserDatabase::Row& row) { reasons.insert(row[0].toLongLong(), row[1]); });
    return reasons;
}

int RunJournal::LayoutVersion()
{
    const std::vector<UserDatabase::Row> rows = db_.ReadRows(
        QStringLiteral("SELECT max(version) FROM velmora_journal_layout"), QStringLiteral("read the journal layout"));
    // max over an empty layout table is NULL, which is read here as layout 0.
    return rows.empty() || rows.front().front().isNull() ? 0 : rows.front().front().toInt();
}

QString RunJournal::SchemaCommand() const
{
    const bool server = db_.CurrentEngine() == UserDatabase::Engine::Postgresql;
    return server ? QStringLiteral("psql \"%1\" -v ON_ERROR_STOP=1 -f /usr/share/velmora/schema/journal-postgresql.sql")
                        .arg(db_.DisplayName())
                  : QStringLiteral("sqlite3 %1 < /usr/share/velmora/schema/journal-sqlite.sql").arg(db_.DisplayName());
}

QString RunJournal::OlderLayoutText()
{
    return QStringLiteral(
               "The run journal of the user database %1 has layout %2, older than layout %3: it keeps "
               "no reasons for blocked accounts. Bring it up to date with: %4")
        .arg(db_.DisplayName())
        .arg(LayoutVersion())
        .arg(Layout)
        .arg(SchemaCommand());
}

QString RunJournal::MissingText() const
{
    return QStringLiteral(
               "The user database %1 has no run journal: runs are not recorded there. Add the journal "
               "tables with: %2")
        .arg(db_.DisplayName(), SchemaCommand());
}

std::vector<JournalRun> RunJournal::ReadRuns(const QString& condition, const QStringList& values)
{
    // The condition is spliced into the SQL text while values are bound. Callers pass fixed
    // clauses, and Runs inserts only a number.
    UserDatabase::Statement statement(QStringLiteral("SELECT %1 FROM velmora_runs %2").arg(RunColumns, condition),
                                      QStringLiteral("read the run journal"));
    std::vector<JournalRun> runs;
    for (const UserDatabase::Row& row : db_.ExecuteExact(statement, values))
        runs.push_back(RunOf(row));
    return runs;
}

std::optional<JournalRun> RunJournal::LastSourceRun()
{
    // The newest run that is not an undo and has not been undone.
    std::vector<JournalRun> runs =
        ReadRuns(QStringLiteral("WHERE undo_of IS NULL AND undone_by IS NULL ORDER BY id DESC LIMIT 1"), {});
    if (runs.empty())
        return std::nullopt;
    return runs.front();
}

std::optional<JournalRun> RunJournal::NewestNotUndone()
{
    // Unlike LastSourceRun, an undo run itself qualifies here when nothing has undone it.
    std::vector<JournalRun> runs = ReadRuns(QStringLiteral("WHERE undone_by IS NULL ORDER BY id DESC LIMIT 1"), {});
    if (runs.empty())
        return std::nullopt;
    return runs.front();
}

std::vector<JournalRun> RunJournal::Runs(int limit)
{
    return ReadRuns(QStringLiteral("ORDER BY id DESC LIMIT %1").arg(limit), {});
}

QString RunJournal::AbsentRunText(qint64 id)
{
    const std::vector<UserDatabase::Row> rows =
        db_.ReadRows(QStringLiteral("SELECT min(id) FROM velmora_runs"), QStringLiteral("read the run journal"));
    // An id below the smallest id still kept counts as pruned. With runs from 40 on kept, run 12
    // gets the pruned text, and an absent run 50 gets the plain one. An empty journal has a NULL
    // minimum and always gets the plain text.
    const bool pruned = !rows.empty() && !rows.front().front().isNull() && id > 0
                        && id < rows.front().front().toLongLong();
    if (pruned) {
        return QStringLiteral("The journal of %1 no longer holds run %2: it was pruned, as every run is once it "
                              "is older than [SYNC] JournalDays days (velmora.ini)")
            .arg(db_.DisplayName())
            .arg(id);
    }
    return QStringLiteral("The journal of %1 holds no run %2").arg(db_.DisplayName()).arg(id);
}

std::optional<JournalRun> RunJournal::Run(qint64 id)
{
    std::vector<JournalRun> runs = ReadRuns(QStringLiteral("WHERE id = ?"), {Number(id)});
    if (runs.empty())
        return std::nullopt;
    return runs.front();
}

qint64 RunJournal::Record(const JournalRun& run, qsizetype changeCount,
                          const std::function<AccountChange(qsizetype)>& change)
{
    // RETURNING id hands back the id the database gives the run, so the change rows can name it.
    UserDatabase::Statement insert(
        QStringLiteral("INSERT INTO velmora_runs (%1) VALUES (%2) RETURNING id")
            .arg(RunColumns.section(u',', 1).trimmed(), QStringList(23, QStringLiteral("?")).join(u", ")),
        QStringLiteral("record the run in the journal"));
    const RunCounts& counts = run.Counts;
    // Values follow RunColumns after id. A negative source size and a missing UndoOf are bound as
    // null QStrings; undone_by is always bound as null, until MarkUndone sets it.
    const QStringList values{JournalTime(run.Started),
                             JournalTime(run.Ended),
                             run.Program,
                             run.Mode,
                             run.User,
                             run.Host,
                             run.Source.Kind,
                             run.Source.Path,
                             run.Source.Size < 0 ? QString() : Number(run.Source.Size),
                             run.Source.Sha256,
                             run.Source.Server,
                             run.Source.BaseDN,
                             run.Source.Group,
                             run.Source.Filter,
                             Number(counts.Created),
                             Number(counts.Reactivated),
                             Number(counts.Updated),
                             Number(counts.Unchanged),
                             Number(counts.NewlyBlocked),
                             Number(counts.Skipped),
                             Number(counts.DepartmentsCreated),
                             OptionalNumber(run.UndoOf),
                             QString()};
    const std::vector<UserDatabase::Row> rows = db_.ExecuteExact(insert, values);
    // Without a returned id the change rows would have no run to name, so recording stops with an
    // error.
    if (rows.empty() || rows.front().empty())
        throw VelmoraError(
            QStringLiteral("The user database %1 gave no id for the run's journal entry.").arg(db_.DisplayName()));
    const qint64 id = rows.front().front().toLongLong();
    const QString runId = Number(id);
    std::vector<std::pair<qsizetype, QString>> reasons;  // seq, reason
    // A change's texts are moved into the row, not copied: at a hundred
    // thousand created accounts the journal's own work is mostly the rows it
    // hands to the database, and a copy costs a reference count each.
    db_.InsertRows(QStringLiteral("velmora_run_changes"), ChangeColumnList(),
                   QStringLiteral("record the run's changes"), changeCount, [&](qsizetype i, QStringList& values) {
                       AccountChange changed = change(i);
                       // seq counts from 1 in the order change(i) hands out changes, which is the
                       // order ForEachChange reads them back.
                       values << runId << Number(i + 1) << std::move(changed.Login) << ChangeKindName(changed.Kind);
                       if (changed.Before) {
                           for (QString& value : changed.Before->Columns)
                               values << std::move(value);
                       } else {
                           values.resize(values.size() + AccountColumnCount);  // NULLs: no account before
                       }
                       for (QString& value : changed.After.Columns)
                           values << std::move(value);
                       // Only nonempty reasons are kept, each with the seq of its change, and they
                       // are written after all the changes.
                       if (!changed.BlockReason.isEmpty())
                           reasons.push_back({i + 1, std::move(changed.BlockReason)});
                   });
    // Without the reasons table the collected reasons are dropped; the rest of the journal is
    // still written.
    if (HasBlockReasons()) {
        db_.InsertRows(QStringLiteral("velmora_block_reasons"), {"run_id", "seq", "reason"},
                       QStringLiteral("record why the run blocked accounts"), static_cast<qsizetype>(reasons.size()),
                       [&](qsizetype i, QStringList& values) {
                           const auto& [seq, reason] = reasons[static_cast<std::size_t>(i)];
                           values << Number(id) << Number(seq) << reason;
                       });
    }
    return id;
}

void RunJournal::MarkUndone(qint64 runId, qint64 undoId)
{
    UserDatabase::Statement mark(QStringLiteral("UPDATE velmora_runs SET undone_by = ? WHERE id = ?"),
                                 QStringLiteral("mark the undone run in the journal"));
    db_.ExecuteExact(mark, {Number(undoId), Number(runId)});
}

void RunJournal::Prune(int days, const QDateTime& now)
{
    // Zero or fewer days keeps every run.
    if (days <= 0)
        return;
    // The cutoff is JournalTime text, in the same form as the stored ended times.
    const QString cutoff = JournalTime(now.addDays(-days));
    UserDatabase::Statement changes(
        QStringLiteral("DELETE FROM velmora_run_changes WHERE run_id IN (SELECT id FROM velmora_runs WHERE ended < ?)"),
        QStringLiteral("forget old runs' changes"));
    UserDatabase::Statement runs(QStringLiteral("DELETE FROM velmora_runs WHERE ended < ?"),
                                 QStringLiteral("forget old runs"));
    // Reasons and changes are deleted before the runs, because their subqueries find the old runs
    // in velmora_runs; deleting the runs first would leave those rows behind.
    if (HasBlockReasons()) {
        UserDatabase::Statement reasons(QStringLiteral("DELETE FROM velmora_block_reasons WHERE run_id IN (SELECT id "
                                                       "FROM velmora_runs WHERE ended < ?)"),
                                        QStringLiteral("forget old runs' reasons"));
        db_.ExecuteExact(reasons, {cutoff});
    }
    db_.ExecuteExact(changes, {cutoff});
    db_.ExecuteExact(runs, {cutoff});
}

void RunJournal::ForEachChange(qint64 runId, const std::function<void(AccountChange& change)>& take)
{
    // Reasons are read in one query first and joined by seq; a change without one gets an empty
    // reason from QHash::value.
    const QHash<qsizetype, QString> reasons = BlockReasons(runId);
    UserDatabase::Statement select(
        QStringLiteral("SELECT %1 FROM velmora_run_changes WHERE run_id = ? ORDER BY seq").arg(ChangeColumns()),
        QStringLiteral("read the run's changes"));
    db_.ExecuteEach(select, {Number(runId)}, [&take, &reasons](const UserDatabase::Row& row) {
        AccountChange change = ChangeOf(row);
        change.BlockReason = reasons.value(row[1].toLongLong());
        take(change);
    });
}

// Pages through one run: pass 0 for the first page, since seq starts at 1, and then the last seq
// received. Reasons are not attached here.
void RunJournal::ForEachChangeAfter(qint64 runId, qint64 afterSeq, int limit,
                                    const std::function<void(qint64 seq, AccountChange& change)>& take)
{
    // The key (run_id, seq) finds the page's first row at once, however deep
    // into the run it lies.
    UserDatabase::Statement select(
        QStringLiteral("SELECT %1 FROM velmora_run_changes WHERE run_id = ? AND seq > ? ORDER BY seq LIMIT %2")
            .arg(ChangeColumns())
            .arg(limit),
        QStringLiteral("read the run's changes"));
    db_.ExecuteEach(select, {Number(runId), Number(afterSeq)}, [&take](const UserDatabase::Row& row) {
        AccountChange change = ChangeOf(row);
        take(row[1].toLongLong(), change);
    });
}

void RunJournal::ForEachChangeOfLogin(const QString& login,
                                      const std::function<void(const JournalRun& run, AccountChange& change)>& take)
{
    // Logins match as the runs match them (Unicode case folding), which SQL's
    // lower() does not: the changes are read through, the few kept.
    const QString key = AccountSnapshot::CaseKey(login);
    std::vector<std::pair<qint64, AccountChange>> matches;
    std::vector<qsizetype> seqs;
    UserDatabase::Statement select(
        QStringLiteral("SELECT %1 FROM velmora_run_changes ORDER BY run_id DESC, seq").arg(ChangeColumns()),
        QStringLiteral("read the account's changes"));
    db_.ExecuteEach(select, {}, [&](const UserDatabase::Row& row) {
        if (AccountSnapshot::CaseKey(row[2]) != key)
            return;
        matches.emplace_back(row[0].toLongLong(), ChangeOf(row));
        // seq is kept beside each match, because ChangeOf leaves it out and reasons are found by
        // it.
        seqs.push_back(row[1].toLongLong());
    });
    std::optional<JournalRun> run;
    QHash<qsizetype, QString> reasons;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        auto& [runId, change] = matches[i];
        // Matches arrive grouped by run, newest run first, so each run and its reasons are read
        // once per group. Matches from runs 9, 9 and 4 cost two lookups.
        if (!run || run->Id != runId) {
            run = Run(runId);
            reasons = BlockReasons(runId);
        }
        if (!run)
            continue;  // forgotten while read
        change.BlockReason = reasons.value(seqs[i]);
        take(*run, change);
    }
}
