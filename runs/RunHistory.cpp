#include "RunHistory.h"

#include "AccountSynchroniser.h"
#include "ApplyRun.h"
#include "UserDatabase.h"
#include "VelmoraError.h"

class RunHistory::Impl {
public:
    UserDatabase db;
    std::unique_ptr<RunJournal> journal;
};

RunHistory::RunHistory(const QString& dataBase, int serverTimeoutMs)
    : impl_(std::make_unique<Impl>())
{
    if (AccountSynchroniser::NamesNoDatabase(dataBase))
        throw VelmoraError(ApplyRun::NotFoundDataBaseMessage(), DatabaseWrites::None);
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
        throw VelmoraError(QStringLiteral("The journal of %1 holds no run %2.").arg(impl_->db.DisplayName()).arg(id));
    return *run;
}

void RunHistory::ForEachChange(qint64 id, const std::function<void(AccountChange& change)>& take)
{
    impl_->journal->ForEachChange(id, take);
}

QHash<qsizetype, QString> RunHistory::BlockReasons(qint64 id)
{
    return impl_->journal->BlockReasons(id);
}

void RunHistory::ForEachChangeOfLogin(const QString& login,
                                      const std::function<void(const JournalRun& run, AccountChange& change)>& take)
{
    impl_->journal->ForEachChangeOfLogin(login, take);
}
