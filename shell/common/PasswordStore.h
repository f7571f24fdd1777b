#pragma once

#include <QObject>
#include <QString>

#include <functional>

// The outcome of one request to the protected credential store.
struct PasswordStoreResult {
    enum class Status {
        Ok,           // done; for a read, password holds the secret
        NotFound,     // no secret is held under the name
        Unavailable,  // no store answered, or it refused; error says why
    };
    Status status = Status::Unavailable;
    QString password;
    QString error;
};

// A secret held for the current user in the desktop's protected credential
// store, under a name that ties it to the program and the field. Requests are
// asynchronous: a store may wait for the operator (an unlock prompt) for as
// long as it likes, and the window must not wait with it. A callback is not
// called after the store object is gone.
class PasswordStore : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const PasswordStoreResult&)>;

    using QObject::QObject;
    ~PasswordStore() override = default;

    virtual void Read(Callback done) = 0;
    virtual void Write(const QString& password, Callback done) = 0;
    virtual void Remove(Callback done) = 0;
};

// The store of the desktop's Secret Service (GNOME Keyring, KWallet) through
// QtKeychain, never with a plain-text fallback.
class KeychainPasswordStore : public PasswordStore {
    Q_OBJECT
public:
    KeychainPasswordStore(const QString& service, const QString& key, QObject* parent = nullptr);
    // given when there is one (tests), else a new store of the desktop.
    static PasswordStore* Unless(PasswordStore* given, const QString& service, const QString& key, QObject* parent);

    void Read(Callback done) override;
    void Write(const QString& password, Callback done) override;
    void Remove(Callback done) override;

    QString Service() const { return service_; }
    QString Key() const { return key_; }

private:
    QString service_;
    QString key_;
};
