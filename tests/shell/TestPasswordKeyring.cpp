// The directory and database passwords through the desktop's real credential store (the
// Secret Service of the session scripts/test starts), and with no store at
// all. CTest runs this program twice: once in the session, once with the
// session bus pointing nowhere (VELMORA_TEST_NO_KEYRING set).

#include "DataBasePasswordMask.h"
#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "IniFile.h"
#include "PasswordStore.h"
#include "StoredSecrets.h"
#include "TForm1.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

namespace {

PasswordStoreResult Await(const std::function<void(PasswordStore::Callback)>& request)
{
    std::optional<PasswordStoreResult> outcome;
    request([&](const PasswordStoreResult& result) { outcome = result; });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 10000))
        return {PasswordStoreResult::Status::Unavailable, {}, QStringLiteral("no answer within 10 s")};
    return *outcome;
}

}  // namespace

class TestPasswordKeyring : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void RememberedInTheSecretService();
    void OldFileValueMovesIntoTheSecretService();
    void DataBasePasswordRememberedInTheSecretService();
    void WithoutAnyStoreNothingHangsOrLeaks();

private:
    std::unique_ptr<TForm1> MakeWindow();
    // Why the Secret Service cannot be used here; empty when it can.
    QString SecretServiceMissing();

    std::unique_ptr<QTemporaryDir> dir_;
    QString storagePath_;
    QString service_;
    QStringList reported_;
};

void TestPasswordKeyring::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    storagePath_ = dir_->filePath(QStringLiteral("VelmoraTesselAD.INI"));
    // A service of its own, so that no real program's entry is touched.
    service_ = QStringLiteral("VelmoraTesselAD-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    reported_.clear();
    ErrorReporter::SetHandler([this](const QString& text) { reported_ << text; });
}

void TestPasswordKeyring::cleanup()
{
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_NO_KEYRING")) {
        for (const char* key : {TForm1::PasswordKey, StoredSecrets::DataBasePasswordKey}) {
            KeychainPasswordStore store(service_, QString::fromLatin1(key));
            Await([&](PasswordStore::Callback done) { store.Remove(std::move(done)); });
        }
    }
    ErrorReporter::SetHandler({});
}

std::unique_ptr<TForm1> TestPasswordKeyring::MakeWindow()
{
    TForm1::Setup setup;
    setup.storagePath = storagePath_;
    setup.passwordService = service_;
    return std::make_unique<TForm1>(setup);
}

QString TestPasswordKeyring::SecretServiceMissing()
{
    if (qEnvironmentVariableIsSet("VELMORA_TEST_NO_KEYRING"))
        return QStringLiteral("this run has no credential store on purpose");
    KeychainPasswordStore probe(service_, QStringLiteral("probe"));
    const PasswordStoreResult result = Await([&](PasswordStore::Callback done) { probe.Read(std::move(done)); });
    if (result.status == PasswordStoreResult::Status::Unavailable) {
        return QStringLiteral("no unlocked Secret Service in this session (%1); scripts/test provides one")
            .arg(result.error);
    }
    return {};
}

void TestPasswordKeyring::RememberedInTheSecretService()
{
    if (const QString missing = SecretServiceMissing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    const QString password = QStringLiteral("Pa ss-Пароль1");
    {
        auto window = MakeWindow();
        QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
        window->show();
        QVERIFY(restored.wait(10000));
        QCOMPARE(window->Password->text(), QString());
        window->Password->setText(password);
        QVERIFY(window->close());
    }
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
    QVERIFY(!FileText(storagePath_).contains(password));
    QVERIFY(!IniFile::Load(storagePath_).HasKey("TForm1", "Password_Text"));

    KeychainPasswordStore store(service_, QString::fromLatin1(TForm1::PasswordKey));
    const PasswordStoreResult held = Await([&](PasswordStore::Callback done) { store.Read(std::move(done)); });
    QCOMPARE(int(held.status), int(PasswordStoreResult::Status::Ok));
    QCOMPARE(held.password, password);

    auto window = MakeWindow();
    QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
    window->show();
    QVERIFY(restored.wait(10000));
    QCOMPARE(window->Password->text(), password);

    // Cleared and closed: the store no longer holds it.
    window->Password->clear();
    QVERIFY(window->close());
    const PasswordStoreResult after = Await([&](PasswordStore::Callback done) { store.Read(std::move(done)); });
    QCOMPARE(int(after.status), int(PasswordStoreResult::Status::NotFound));
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
}

void TestPasswordKeyring::OldFileValueMovesIntoTheSecretService()
{
    if (const QString missing = SecretServiceMissing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    IniFile ini;
    ini.SetValue("TForm1", "SrvIP_Text", QStringLiteral("10.0.0.5"));
    ini.SetValue("TForm1", "Password_Text", QStringLiteral("old-secret"));
    ini.Save(storagePath_);
    {
        auto window = MakeWindow();
        QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
        window->show();
        QVERIFY(restored.wait(10000));
        QCOMPARE(window->Password->text(), QStringLiteral("old-secret"));
        QVERIFY(window->close());
    }
    QVERIFY(!FileText(storagePath_).contains(QStringLiteral("old-secret")));
    QCOMPARE(IniFile::Load(storagePath_).Value("TForm1", "SrvIP_Text"), QStringLiteral("10.0.0.5"));
    KeychainPasswordStore store(service_, QString::fromLatin1(TForm1::PasswordKey));
    const PasswordStoreResult held = Await([&](PasswordStore::Callback done) { store.Read(std::move(done)); });
    QCOMPARE(held.password, QStringLiteral("old-secret"));
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
}

void TestPasswordKeyring::DataBasePasswordRememberedInTheSecretService()
{
    if (const QString missing = SecretServiceMissing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    const QString uri = QStringLiteral("postgresql://velmora:db%20Secret@db.example.org:5432/usersdb");
    const QString masked = QStringLiteral("postgresql://velmora:********@db.example.org:5432/usersdb");
    {
        auto window = MakeWindow();
        QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
        window->show();
        QVERIFY(restored.wait(10000));
        window->FilenameEdit2->setText(uri);
        QCOMPARE(window->FilenameEdit2->text(), masked);
        QVERIFY(window->close());
    }
    QVERIFY(!FileText(storagePath_).contains(QStringLiteral("Secret")));
    KeychainPasswordStore store(service_, QString::fromLatin1(StoredSecrets::DataBasePasswordKey));
    const PasswordStoreResult held = Await([&](PasswordStore::Callback done) { store.Read(std::move(done)); });
    QCOMPARE(held.password, uri);

    auto window = MakeWindow();
    QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
    window->show();
    QVERIFY(restored.wait(10000));
    QCOMPARE(window->FilenameEdit2->text(), masked);
    QCOMPARE(window->DataBaseMask->Uri(), uri);
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
}

void TestPasswordKeyring::WithoutAnyStoreNothingHangsOrLeaks()
{
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_NO_KEYRING"))
        QSKIP("needs a session without a credential store (the second CTest run of this program)");
    QElapsedTimer clock;
    clock.start();
    {
        auto window = MakeWindow();
        QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
        window->show();
        QVERIFY(restored.wait(10000));
        QTest::keyClicks(window->Password, QStringLiteral("typed-secret"));
        window->SrvIP->setText(QStringLiteral("10.0.0.9"));
        window->FilenameEdit2->setText(QStringLiteral("postgresql://velmora:uri-secret@db.example.org/usersdb"));
        QVERIFY(window->close());
    }
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(reported_.size(), 1);
    QVERIFY2(reported_.first().contains(QStringLiteral("credential store")), qPrintable(reported_.first()));
    QVERIFY(!reported_.first().contains(QStringLiteral("-secret")));
    const QString text = FileText(storagePath_);
    QVERIFY(text.contains(QStringLiteral("SrvIP_Text=10.0.0.9")));
    QVERIFY(!text.contains(QStringLiteral("-secret")));

    auto window = MakeWindow();
    QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
    window->show();
    QVERIFY(restored.wait(10000));
    QCOMPARE(window->Password->text(), QString());
    QCOMPARE(window->FilenameEdit2->text(), QStringLiteral("postgresql://velmora@db.example.org/usersdb"));
}

QTEST_MAIN(TestPasswordKeyring)
#include "TestPasswordKeyring.moc"
