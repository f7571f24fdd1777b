/*
 * Keeps chosen field values of a window in a password store rather than in its storage file. A
 * Secret bundles a store, the field whose typing is tracked, and functions that read and write the
 * value. Add wraps each Secret in an Entry that carries its state. StartReads uses the file's kept
 * markers to pick entries and starts asynchronous reads, whose answers fill the fields through
 * ReadFinished; Restored is emitted when none is pending. On close, WriteMarkers updates the
 * markers and StoreAll then writes or removes values, waiting at most storeWaitMs_. Store problems
 * reach ErrorReporter at most once per object.
 */
#include "StoredSecrets.h"

#include "DataBasePasswordMask.h"
#include "DatabaseUri.h"
#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "IniFile.h"
#include "PasswordStore.h"

#include <QEventLoop>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <optional>

StoredSecrets::Secret StoredSecrets::PasswordField(QLineEdit* field, PasswordStore* store)
{
    // It has no kept key, so it is always read. The value under "Password_Text" fills the field
    // where the store has none or cannot be reached.
    return {QStringLiteral("directory password"),
            store,
            field,
            [field] { return field->text(); },
            [field](const QString& kept) { field->setText(kept); },
            QStringLiteral("Password_Text"),
            {}};
}

StoredSecrets::Secret StoredSecrets::DataBasePassword(QLineEdit* field, DataBasePasswordMask* mask,
                                                      PasswordStore* store)
{
    // The value is the whole URI, and empty when the URI carries no password, so StoreAll then
    // removes the store's entry.
    return {
        QStringLiteral("database password"),
        store,
        field,
        [mask] { return mask->HasPassword() ? mask->Uri() : QString(); },
        [mask](const QString& kept) {
            // An empty kept value leaves the field alone, so a NotFound answer changes nothing
            // here, as this secret has no legacy key.
            if (!kept.isEmpty() && DatabaseUri(kept).WithoutSecrets() == DatabaseUri(mask->Uri()).WithoutSecrets())
                mask->SetUri(kept);
        },
        {},
        QStringLiteral("DataBasePassword_Kept")};
}

StoredSecrets::StoredSecrets(QObject* parent)
    : QObject(parent)
{
}

StoredSecrets::~StoredSecrets() = default;

void StoredSecrets::Add(Secret secret)
{
    // Entries are held through unique_ptr, so the Entry pointer captured by the connection and by
    // read callbacks stays valid as the vector grows.
    auto entry = std::make_unique<Entry>();
    entry->secret = std::move(secret);
    Entry* added = entry.get();
    // QLineEdit emits textEdited for typing, not for setText, so writing a restored value does not
    // mark the entry edited.
    connect(added->secret.field, &QLineEdit::textEdited, this, [added] { added->edited = true; });
    secrets_.push_back(std::move(entry));
}

void StoredSecrets::StartReads(const IniFile& ini, const QString& section)
{
    for (const auto& entry : secrets_) {
        entry->edited = false;
        // An entry counts as kept when it has no kept key or its file key trims to "1". An entry
        // that is not kept is Known at once and never read.
        entry->kept = entry->secret.keptKey.isEmpty() || ini.Value(section, entry->secret.keptKey).trimmed() == u'1';
        entry->state = entry->kept ? State::Reading : State::Known;
    }
    // Every state is set before any read starts, so a read that answers at once does not see later
    // entries still None and emit Restored too early.
    for (const auto& entry : secrets_) {
        if (!entry->kept)
            continue;
        const QString legacy = entry->secret.legacyKey.isEmpty()
                                   ? QString()
                                   : FieldStorage::Trimmed(ini.Value(section, entry->secret.legacyKey));
        // The store may answer after the window is gone.
        entry->secret.store->Read(
            [self = QPointer<StoredSecrets>(this), entry = entry.get(), legacy](const PasswordStoreResult& result) {
                // If this object was destroyed before the answer, the callback does nothing and
                // does not touch the entry.
                if (self)
                    self->ReadFinished(*entry, result, legacy);
            });
    }
}

bool StoredSecrets::IsReadPending() const
{
    for (const auto& entry : secrets_)
        if (entry->state == State::Reading)
            return true;
    return false;
}

void StoredSecrets::ReadFinished(Entry& entry, const PasswordStoreResult& result, const QString& legacy)
{
    // The legacy value stands for NotFound and Unavailable; only Ok replaces it.
    QString restored = legacy;
    switch (result.status) {
    case PasswordStoreResult::Status::Ok:
        entry.state = State::Known;
        restored = result.password;
        break;
    case PasswordStoreResult::Status::NotFound:
        entry.state = State::Known;
        break;
    case PasswordStoreResult::Status::Unavailable:
        entry.state = State::Unavailable;
        break;
    }
    // What the operator typed meanwhile wins over the stored value.
    if (!entry.edited)
        entry.secret.write(restored);
    // Emitted by whichever read answers last.
    if (!IsReadPending())
        emit Restored();
    if (result.status == PasswordStoreResult::Status::Unavailable) {
        ReportOnce(QStringLiteral("The %1 cannot be remembered: the desktop's credential store is not "
                                  "available (%2). Type the password at each start.")
                       .arg(entry.secret.name, result.error));
    }
}

bool StoredSecrets::NeedsStoring(const Entry& entry) const
{
    // Nothing to store while the store has not answered the first read and
    // the operator did not type: the stored value is still right. A store
    // that failed has been reported already. Nothing to remove where
    // nothing was kept.
    if (entry.state == State::Unavailable || entry.state == State::None)
        return false;
    if (entry.state == State::Reading && !entry.edited)
        return false;
    // Example: an entry that is not kept and has an empty field needs nothing, while a kept entry
    // whose field was cleared needs a Remove.
    return entry.kept || !entry.secret.read().isEmpty();
}

void StoredSecrets::WriteMarkers(IniFile& ini, const QString& section) const
{
    for (const auto& entry : secrets_) {
        if (!entry->secret.legacyKey.isEmpty())
            ini.RemoveKey(section, entry->secret.legacyKey);
        // Legacy keys go for every entry, even ones not stored. The kept key becomes "1" when a
        // value is written and goes when the store's entry is removed.
        if (entry->secret.keptKey.isEmpty() || !NeedsStoring(*entry))
            continue;
        if (entry->secret.read().isEmpty())
            ini.RemoveKey(section, entry->secret.keptKey);
        else
            ini.SetValue(section, entry->secret.keptKey, QStringLiteral("1"));
    }
}

void StoredSecrets::StoreAll()
{
    struct Wait {
        int outstanding = 0;
        QEventLoop loop;
    };
    // The wait state is shared with the callbacks, so an answer that comes after the timeout, once
    // this function has returned, still finds a live counter and loop.
    auto wait = std::make_shared<Wait>();
    struct Request {
        const Entry* entry;
        std::shared_ptr<std::optional<PasswordStoreResult>> answer;
    };
    std::vector<Request> requests;
    for (const auto& entry : secrets_) {
        if (!NeedsStoring(*entry))
            continue;
        // Each request has its own answer slot; a slot still empty after the wait means that store
        // did not answer in time.
        Request request{entry.get(), std::make_shared<std::optional<PasswordStoreResult>>()};
        ++wait->outstanding;
        const auto finished = [wait, answer = request.answer](const PasswordStoreResult& result) {
            *answer = result;
            if (--wait->outstanding == 0)
                wait->loop.quit();
        };
        requests.push_back(request);
        const QString value = entry->secret.read();
        if (value.isEmpty())
            entry->secret.store->Remove(finished);
        else
            entry->secret.store->Write(value, finished);
    }

    // The store may wait for an unlock prompt without end: the window closes
    // after a bounded wait whatever happens.
    if (wait->outstanding > 0) {
        // The timer is tied to the loop. With the default 4000 ms the message reads "4 seconds".
        QTimer::singleShot(storeWaitMs_, &wait->loop, &QEventLoop::quit);
        // User input is held back while the loop runs, so the closing window takes no clicks, but
        // store replies are still delivered.
        wait->loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    for (const Request& request : requests) {
        if (!request.answer->has_value()) {
            ReportOnce(QStringLiteral("The %1 was not remembered: the desktop's credential store did not answer "
                                      "within %2 seconds.")
                           .arg(request.entry->secret.name)
                           .arg(storeWaitMs_ / 1000.0));
        } else if ((*request.answer)->status == PasswordStoreResult::Status::Unavailable) {
            ReportOnce(QStringLiteral("The %1 was not remembered: the desktop's credential store is not available "
                                      "(%2).")
                           .arg(request.entry->secret.name, (*request.answer)->error));
        }
    }
}

void StoredSecrets::ReportOnce(const QString& text)
{
    // After the first report, later store problems are dropped without a message.
    if (reported_)
        return;
    reported_ = true;
    ErrorReporter::Report(text);
}
