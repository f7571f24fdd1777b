/*
 * Opens a user database without writing and answers questions about its run journal. The
 * constructor checks the DataBase text, opens the database, begins a read-only transaction and
 * requires a journal; every later call then reads through that one RunJournal. ChangesAfter builds
 * pages of a run's changes, optionally filtered. ReadBlockReasons attaches block reasons to a
 * page, caching the reasons of one run at a time.
 */
#include "RunHistory.h"

#include "AccountSynchroniser.h"
#include "ApplyRun.h"
#include "JournalText.h"
#include "UserDatabase.h"
#include "VelmoraError.h"

#include <algorithm>
#include <utility>


namespace {

// How many changes a filtered page reads at a time.
constexpr int FilteredPieceRows = 2000;

}  // namespace

// reasons belongs to the run in reasonsRun; both stay empty until a page holding a newly blocked
// account is read.
class RunHistory::Impl {
public:
    UserDatabase db;
    std::unique_ptr<RunJournal> journal;
    std::optional<qint64> reasonsRun;
    QHash<qsizetype, QString> reasons;
};

RunHistory::RunHistory(const QString& dataBase, int serverTimeoutMs)
    : impl_(std::make_unique<Impl>())
{
    // A DataBase text that names no database is refused before any connection is tried.
    if (AccountSynchroniser::NamesNoDatabase(dataBase))
        throw VelmoraError(ApplyRun::NotFoundDataBaseMessage(), DatabaseWrites::None);
    // A timeout of zero or less leaves the database's timeout unset here.
    if (serverTimeoutMs > 0)
        impl_->db.SetServerTimeout(serverTimeoutMs);
    impl_->db.Open(dataBase);
    // One consistent view of the journal, and no way to write.
    impl_->db.BeginReadOnly();
    impl_->journal = std::make_unique<RunJournal>(impl_->db);
    if (!impl_->journal->Present())
        throw VelmoraError(impl_->journal->MissingText(), DatabaseWrites::None);
}

RunHistory::~RunHistory() = default;

std::vector<JournalRun> RunHistory::Runs(int limit)
{
    return impl_->journal->Runs(limit);
}

JournalRun RunHistory::Run(qint64 id)
{
    std::optional<JournalRun> run = impl_->journal->Run(id);
    if (!run)
        throw VelmoraError(impl_->journal->AbsentRunText(id) + u'.');
    return *run;
}

void RunHistory::ForEachChange(qint64 id, const std::function<void(AccountChange& change)>& take)
{
    impl_->journal->ForEachChange(id, take);
}

JournalChangePage RunHistory::ChangesAfter(qint64 id, qint64 afterSeq, int count, const QString& filter)
{
    // A filter reads larger pieces: most of what it reads it leaves.
    const int piece = filter.isEmpty() ? count : std::max(count, FilteredPieceRows);
    JournalChangePage page;
    page.LastSeq = afterSeq;
    // Pieces are read until the page holds count rows or the run ends. For example, with count 50
    // and a filter, 2000 rows are read at a time; if only 30 of them match, a second piece starts
    // after the last seq read. A count of zero or less returns an empty page at afterSeq.
    while (!page.End && std::cmp_less(page.Rows.size(), count)) {
        int read = 0;
        bool cut = false;
        impl_->journal->ForEachChangeAfter(id, page.LastSeq, piece, [&](qint64 seq, AccountChange& change) {
            ++read;
            // A full page ends at its last row: the next one starts after it.
            if (std::cmp_greater_equal(page.Rows.size(), count)) {
                // Once the page is full, the rest of the piece is only counted, and cut keeps End
                // false even if that piece came back short.
                cut = true;
                return;
            }
            // LastSeq moves over every row read, matched or not, so neither the next piece nor the
            // next page rereads rows the filter left.
            page.LastSeq = seq;
            if (ChangeMatchesFilter(change, filter))
                page.Rows.push_back({seq, std::move(change), QString()});
        });
        // A short piece with nothing cut means the journal has no more changes. A piece that comes
        // back exactly full leaves End false, so the following page may be empty.
        page.End = !cut && read < piece;
    }
    ReadBlockReasons(id, page.Rows);
    return page;
}

void RunHistory::ReadBlockReasons(qint64 id, std::vector<JournalChangeRow>& rows)
{
    // A page without a newly blocked row reads no reasons at all.
    const bool anyBlocked = std::any_of(rows.cbegin(), rows.cend(), [](const JournalChangeRow& row) {
        return row.Change.Kind == ChangeKind::NewlyBlocked;
    });
    if (!anyBlocked)
        return;
    // A run's reasons are read once and kept while its pages are read.
    if (impl_->reasonsRun != id) {
        // Reasons are keyed by the change's seq within the run; a row with no stored reason gets
        // an empty string.
        impl_->reasons = impl_->journal->BlockReasons(id);
        impl_->reasonsRun = id;
    }
    for (JournalChangeRow& row : rows) {
        if (row.Change.Kind == ChangeKind::NewlyBlocked)
            row.Reason = impl_->reasons.value(row.Seq);
    }
}

QHash<qsizetype, QString> RunHistory::BlockReasons(qint64 id)
{
    // Reads the reasons afresh on each call, apart from the cache that ReadBlockReasons keeps.
    return impl_->journal->BlockReasons(id);
}

void RunHistory::ForEachChangeOfLogin(const QString& login,
                                      const std::function<void(const JournalRun& run, AccountChange& change)>& take)
{
    impl_->journal->ForEachChangeOfLogin(login, take);
}
