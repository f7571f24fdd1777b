/*
 * Backs PasswordStore with QtKeychain jobs: Read, Write and Remove each build a self-deleting job
 * through PrepareJob, keyed by the store's service and key, and start it. When a job finishes,
 * ResultOf maps its error code to Ok, NotFound or Unavailable, an optional step for the job's type
 * adds the read secret, and then the caller's callback gets the result.
 */
#include "PasswordStore.h"

#include <qt6keychain/keychain.h>

namespace {

PasswordStoreResult ResultOf(const QKeychain::Job& job)
{
    PasswordStoreResult result;
    switch (job.error()) {
    case QKeychain::NoError:
        result.status = PasswordStoreResult::Status::Ok;
        break;
    case QKeychain::EntryNotFound:
        result.status = PasswordStoreResult::Status::NotFound;
        break;
    default:
        result.status = PasswordStoreResult::Status::Unavailable;
        result.error = job.errorString();
        // Unavailable always carries a text: an empty error string becomes "error" followed by the
        // job's numeric code.
        if (result.error.isEmpty())
            result.error = QStringLiteral("error %1").arg(static_cast<int>(job.error()));
        break;
    }
    return result;
}

// The job deletes itself when it finishes, also when the store is gone by
// then; the callback only runs while the store exists.
template <typename JobType>
JobType* PrepareJob(KeychainPasswordStore* store, PasswordStore::Callback done,
                    std::function<void(JobType&, PasswordStoreResult&)> finish = {})
{
    auto* job = new JobType(store->Service());
    job->setAutoDelete(true);
    // No fallback to plain-text storage: without a working store the job fails and the result is
    // Unavailable.
    job->setInsecureFallback(false);
    job->setKey(store->Key());
    // The store as context object makes Qt drop the connection when the store is destroyed, so
    // done is never called after the store is gone.
    QObject::connect(job, &QKeychain::Job::finished, store,
                     [done = std::move(done), finish = std::move(finish)](QKeychain::Job* finished) {
                         PasswordStoreResult result = ResultOf(*finished);
                         if (finish)
                             finish(*static_cast<JobType*>(finished), result);
                         if (done)
                             done(result);
                     });
    return job;
}

}  // namespace

KeychainPasswordStore::KeychainPasswordStore(const QString& service, const QString& key, QObject* parent)
    : PasswordStore(parent),
      service_(service),
      key_(key)
{
}

PasswordStore* KeychainPasswordStore::Unless(PasswordStore* given, const QString& service, const QString& key,
                                             QObject* parent)
{
    // A given store is returned as is; parent is used only for a new one.
    return given ? given : new KeychainPasswordStore(service, key, parent);
}

void KeychainPasswordStore::Read(Callback done)
{
    auto* job = PrepareJob<QKeychain::ReadPasswordJob>(
        this, std::move(done), [](QKeychain::ReadPasswordJob& finished, PasswordStoreResult& result) {
            // Only a successful read fills password; NotFound and Unavailable leave it empty.
            if (result.status == PasswordStoreResult::Status::Ok)
                result.password = finished.textData();
        });
    job->start();
}

void KeychainPasswordStore::Write(const QString& password, Callback done)
{
    auto* job = PrepareJob<QKeychain::WritePasswordJob>(this, std::move(done));
    job->setTextData(password);
    job->start();
}

void KeychainPasswordStore::Remove(Callback done)
{
    auto* job = PrepareJob<QKeychain::DeletePasswordJob>(this, std::move(done));
    job->start();
}
