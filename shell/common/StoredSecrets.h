#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class DataBasePasswordMask;
class IniFile;
class PasswordStore;
class QLineEdit;
struct PasswordStoreResult;

// The field values a window keeps in the desktop's protected credential
// store rather than in its storage file: the directory password, the
// password of the DataBase field's URI. Reading starts when the window is
// restored and never holds it up; storing waits a bounded time when it
// closes. Problems of the store are reported through ErrorReporter, once.
class StoredSecrets : public QObject {
    Q_OBJECT
public:
    struct Secret {
        QString name;  // as messages name it: "directory password"
        PasswordStore* store = nullptr;
        QLineEdit* field = nullptr;                 // typing into it wins over a late read
        std::function<QString()> read;              // the value to keep; empty removes the store's entry
        std::function<void(const QString&)> write;  // the kept value back (empty: none kept)
        QString legacyKey;                          // the file's key an earlier version kept it under, if any
        // When set, the file's key that says the store holds a value ("1"):
        // without it the store is neither read nor written until there is
        // a value to keep, so a window that never had one never asks for
        // the desktop's store.
        QString keptKey;
    };

    // A password field kept as it is.
    static Secret PasswordField(QLineEdit* field, PasswordStore* store);
    // The DataBase field's URI when it carries a password: the whole URI is
    // kept, and comes back only into a field that names the same database
    // (the storage file may have been changed to point elsewhere since).
    static Secret DataBasePassword(QLineEdit* field, DataBasePasswordMask* mask, PasswordStore* store);

    // The name the DataBase field's password is kept under.
    static constexpr auto DataBasePasswordKey = "DataBasePassword";

    explicit StoredSecrets(QObject* parent = nullptr);
    ~StoredSecrets() override;

    void Add(Secret secret);
    void SetStoreWaitMs(int milliseconds) { storeWaitMs_ = milliseconds; }
    bool IsEmpty() const { return secrets_.empty(); }

    // Starts reading the secrets from the store. The storage file (section
    // `section` of ini) tells which ones it holds, and an earlier version's
    // value under a legacy key serves where the store holds nothing.
    void StartReads(const IniFile& ini, const QString& section);
    bool IsReadPending() const;
    // What the storage file says of the secrets: the legacy keys go, the
    // kept keys tell what StoreAll is about to keep. Called before StoreAll.
    void WriteMarkers(IniFile& ini, const QString& section) const;
    void StoreAll();

signals:
    // Every read started by StartReads has answered (not emitted when
    // StartReads started none).
    void Restored();

private:
    enum class State { None, Reading, Known, Unavailable };
    struct Entry {
        Secret secret;
        State state = State::None;
        bool edited = false;
        bool kept = true;  // the store may hold a value
    };

    void ReadFinished(Entry& entry, const PasswordStoreResult& result, const QString& legacy);
    bool NeedsStoring(const Entry& entry) const;
    void ReportOnce(const QString& text);

    std::vector<std::unique_ptr<Entry>> secrets_;
    int storeWaitMs_ = 4000;
    bool reported_ = false;
};
