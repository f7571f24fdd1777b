// Field values and window placement kept in the storage file from one start
// to the next; the password kept out of it. The credential store here is a
// stand-in that can also fail or never answer (a keyring waiting for an
// unlock prompt); TestPasswordKeyring uses the real Secret Service.

#include "DataBasePasswordMask.h"
#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "IniFile.h"
#include "PasswordStore.h"
#include "ShellTestSupport.h"
#include "VelmoraError.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// A window with the directory program's stored fields.
struct Window {
    // Builds a 300x200 widget with five named line edits and a FieldStorage over the given ini
    // path. Only FilenameEdit2, SrvIP, Login and BaseDN become stored properties, so Password can
    // reach any store only through AddSecret. withPlacement turns on storing the window's position
    // and state, which adds the Flags, ShowCmd, PixelsPerInch, MinMaxPos, NormPos and Visible
    // keys.
    explicit Window(const QString& path, bool withPlacement = false)
    {
        widget.resize(300, 200);
        for (const char* name : {"FilenameEdit2", "SrvIP", "Login", "BaseDN", "Password"}) {
            auto* edit = new QLineEdit(&widget);
            edit->setObjectName(QString::fromLatin1(name));
            edits[QString::fromLatin1(name)] = edit;
        }
        // One mask is shared by the DataBase property and by WithDataBasePassword, so both work
        // through the same view of the field.
        dataBaseMask = new DataBasePasswordMask(edits[QStringLiteral("FilenameEdit2")]);
        // The DataBase property comes first, and the written section follows this list's order:
        // FilenameEdit2_Text, then SrvIP_Text, Login_Text and BaseDN_Text.
        std::vector<FieldStorage::StoredProperty> properties{
            FieldStorage::DataBaseProperty(edits[QStringLiteral("FilenameEdit2")], dataBaseMask)};
        for (const char* name : {"SrvIP", "Login", "BaseDN"}) {
            QLineEdit* edit = edits[QString::fromLatin1(name)];
            // Each property is a key, a getter and a setter; the lambdas capture the edit pointer,
            // so they are valid only while the edits exist.
            properties.push_back({QString::fromLatin1(name) + QStringLiteral("_Text"), [edit] { return edit->text(); },
                                  [edit](const QString& value) { edit->setText(value); }});
        }
        storage = std::make_unique<FieldStorage>(widget, path, std::move(properties));
        // Placement is off by default, so tests built without it expect no placement keys in the
        // file.
        storage->SetPlacementStored(withPlacement);
    }
    // Registers the Password edit as a secret that is kept in store rather than in the file.
    // waitMs is the storage's limit on waiting for a store that does not answer;
    // SilentStoreDoesNotHoldTheWindow sets 1000 and expects Store to finish within 1900 ms.
    void WithPassword(FakePasswordStore& store, int waitMs = 2000)
    {
        storage->AddSecret(StoredSecrets::PasswordField(edits[QStringLiteral("Password")], &store));
        storage->SetSecretStoreWaitMs(waitMs);
    }
    // The DataBase field's URI password kept in store.
    void WithDataBasePassword(FakePasswordStore& store)
    {
        storage->AddSecret(
            StoredSecrets::DataBasePassword(edits[QStringLiteral("FilenameEdit2")], dataBaseMask, &store));
    }
    // QMap::operator[] inserts a null entry for an unknown name and returns null, which would also
    // add it to edits.
    QLineEdit* operator[](const char* name) { return edits[QString::fromLatin1(name)]; }

    QWidget widget;
    QMap<QString, QLineEdit*> edits;
    DataBasePasswordMask* dataBaseMask;
    // Declared after widget, so it is destroyed first, while the edits that its lambdas point to
    // still exist.
    std::unique_ptr<FieldStorage> storage;
};

// Writes the text as UTF-8 and replaces any earlier file. A failed QVERIFY returns only from this
// helper, so the calling test goes on without the file.
void WriteText(const QString& path, const QString& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

}  // namespace

class TestFieldStorage : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void FirstStartWritesEveryKeyEmpty();
    void ValuesRoundTrip_data();
    void ValuesRoundTrip();
    void OtherContentOfTheFileSurvives();
    void NewerFormVersionRestoresNothing();
    void NothingStoredBeforeRestore();
    void StoreOnDestroyOnlyWithoutEarlierStore();
    void UnwritableFileIsReportedAndStoreEnds();

    void PlacementRoundTrip();
    void PlacementKeysAndOrder();
    void PlacementIgnored_data();
    void PlacementIgnored();
    void PlacementWithoutScreenSizeKey();
    void WindowStateRestored_data();
    void WindowStateRestored();

    void PasswordKeptOutOfTheFile();
    void LegacyPasswordMovesIntoTheStore();
    void ClearedPasswordIsRemoved();
    void UnavailableStoreReportedOnce();
    void SilentStoreDoesNotHoldTheWindow();
    void TypingDuringTheReadWins();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
    QStringList reported_;
};

void TestFieldStorage::init()
{
    // Each test gets a fresh temporary directory, so every test starts without a storage file.
    dir_ = std::make_unique<QTemporaryDir>();
    path_ = dir_->filePath(QStringLiteral("VelmoraTesselAD.INI"));
    reported_.clear();
    // Errors are collected into reported_ instead of being shown, so tests can count them and
    // check their text.
    ErrorReporter::SetHandler([this](const QString& text) { reported_ << text; });
}

void TestFieldStorage::cleanup()
{
    // Clears the handler, so the lambda that captures this is not called after the test ends.
    ErrorReporter::SetHandler({});
}

void TestFieldStorage::FirstStartWritesEveryKeyEmpty()
{
    Window window(path_);
    // With no file, Restore leaves every field empty.
    window.storage->Restore();
    for (QLineEdit* edit : window.edits)
        QCOMPARE(edit->text(), QString());
    window.storage->Store(false);
    // Store writes the section header, FormVersion=0 and every property key, each with an empty
    // value, in property order.
    QCOMPARE(FileText(path_), QStringLiteral("[TForm1]\nFormVersion=0\nFilenameEdit2_Text=\n"
                                             "SrvIP_Text=\nLogin_Text=\nBaseDN_Text=\n"));
    QVERIFY(window.storage->IsStored());
}

void TestFieldStorage::ValuesRoundTrip_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("inFile");
    QTest::addColumn<QString>("restored");
    // Values are trimmed of surrounding whitespace before writing. A value that both starts and
    // ends with a quote gets one more pair of double quotes, which Restore removes again, so the
    // quotes a person typed come back. A quote at one end only, or a lone quote, is written as it
    // is.
    QTest::newRow("plain") << "/srv/users.db"
                           << "/srv/users.db"
                           << "/srv/users.db";
    QTest::newRow("trailing space") << "/srv/users.db "
                                    << "/srv/users.db"
                                    << "/srv/users.db";
    QTest::newRow("leading tab and spaces") << "\t  10.0.0.1"
                                            << "10.0.0.1"
                                            << "10.0.0.1";
    QTest::newRow("quoted path") << "\"/srv/my db.sqlite\""
                                 << "\"\"/srv/my db.sqlite\"\""
                                 << "\"/srv/my db.sqlite\"";
    QTest::newRow("single-quoted") << "'x'"
                                   << "\"'x'\""
                                   << "'x'";
    QTest::newRow("quote at one end only") << "\"abc"
                                           << "\"abc"
                                           << "\"abc";
    QTest::newRow("one quote") << "\""
                               << "\""
                               << "\"";
    QTest::newRow("inner spaces kept") << " a  b "
                                       << "a  b"
                                       << "a  b";
    QTest::newRow("unicode") << "DC=пример,DC=local"
                             << "DC=пример,DC=local"
                             << "DC=пример,DC=local";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
}

void TestFieldStorage::ValuesRoundTrip()
{
    QFETCH(QString, typed);
    QFETCH(QString, inFile);
    QFETCH(QString, restored);
    {
        // Scoped, so the first window's storage is gone before the second one reads the file.
        Window first(path_);
        first.storage->Restore();
        first["FilenameEdit2"]->setText(typed);
        first.storage->Store(false);
    }
    // section(u'\n', 2, 2) picks the third line, which comes after [TForm1] and FormVersion=0 and
    // holds FilenameEdit2_Text.
    QCOMPARE(IniFile::Load(path_).ToText().section(u'\n', 2, 2), QStringLiteral("FilenameEdit2_Text=") + inFile);
    Window second(path_);
    second.storage->Restore();
    QCOMPARE(second["FilenameEdit2"]->text(), restored);
}

void TestFieldStorage::OtherContentOfTheFileSurvives()
{
    // Restore and Store touch only the keys they own. The comment, the other section and the
    // unknown key Extra stay in place, and the changed key is rewritten where it stood.
    WriteText(path_, QStringLiteral("; kept comment\n[Other]\nx=1\n[TForm1]\nSrvIP_Text=10.1.1.1\nExtra=y\n"));
    Window window(path_);
    window.storage->Restore();
    QCOMPARE(window["SrvIP"]->text(), QStringLiteral("10.1.1.1"));
    window["SrvIP"]->setText(QStringLiteral("10.2.2.2"));
    window.storage->Store(false);
    // Keys missing from the section are appended at its end, after Extra, in property order.
    QCOMPARE(FileText(path_), QStringLiteral("; kept comment\n[Other]\nx=1\n[TForm1]\nSrvIP_Text=10.2.2.2\nExtra=y\n"
                                             "FormVersion=0\nFilenameEdit2_Text=\nLogin_Text=\nBaseDN_Text=\n"));
}

void TestFieldStorage::NewerFormVersionRestoresNothing()
{
    // With FormVersion=-1, Restore sets no value but still counts as done. The same file with
    // FormVersion=0 is read normally.
    WriteText(path_, QStringLiteral("[TForm1]\nFormVersion=-1\nSrvIP_Text=10.1.1.1\n"));
    Window window(path_);
    window.storage->Restore();
    QCOMPARE(window["SrvIP"]->text(), QString());
    QVERIFY(window.storage->IsRestored());

    WriteText(path_, QStringLiteral("[TForm1]\nFormVersion=0\nSrvIP_Text=10.1.1.1\n"));
    Window current(path_);
    current.storage->Restore();
    QCOMPARE(current["SrvIP"]->text(), QStringLiteral("10.1.1.1"));
}

void TestFieldStorage::NothingStoredBeforeRestore()
{
    Window window(path_);
    // A Store before any Restore writes nothing, not even an empty file.
    window.storage->Store(false);
    QVERIFY(!QFile::exists(path_));
}

// Store(true) after an earlier Store changes nothing, so the values from the close stay. A
// Store(true) with no earlier Store does write. The Visible key follows the argument: 0 from
// Store(false) and 1 from Store(true), although neither widget was shown.
void TestFieldStorage::StoreOnDestroyOnlyWithoutEarlierStore()
{
    Window window(path_, true);
    window.storage->Restore();
    window["Login"]->setText(QStringLiteral("at close"));
    window.storage->Store(false);
    window["Login"]->setText(QStringLiteral("at destroy"));
    window.storage->Store(true);
    const IniFile ini = IniFile::Load(path_);
    QCOMPARE(ini.Value("TForm1", "Login_Text"), QStringLiteral("at close"));
    QCOMPARE(ini.Value("TForm1", "Visible"), QStringLiteral("0"));

    Window destroyed(path_, true);
    destroyed.storage->Restore();
    destroyed.storage->Store(true);
    QCOMPARE(IniFile::Load(path_).Value("TForm1", "Visible"), QStringLiteral("1"));
}

void TestFieldStorage::UnwritableFileIsReportedAndStoreEnds()
{
    // The directory does not exist, so the write fails.
    const QString path = dir_->filePath(QStringLiteral("no-such-dir/VelmoraTesselAD.INI"));
    Window window(path);
    window.storage->Restore();
    try {
        window.storage->Store(false);
        QFAIL("an unwritable storage file must raise an error");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(path), qPrintable(error.Message()));
    }
    // The store counts as done even though it threw.
    QVERIFY(window.storage->IsStored());
}

void TestFieldStorage::PlacementRoundTrip()
{
    {
        Window first(path_, true);
        first.widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&first.widget));
        first.storage->Restore();
        first.widget.move(123, 77);
        first.widget.resize(411, 222);
        first.storage->Store(false);
    }
    Window second(path_, true);
    // The second window is moved to (10,10) before Restore and shown only after it, so the checked
    // position can come only from Restore.
    second.widget.move(10, 10);
    second.storage->Restore();
    second.widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second.widget));
    QCOMPARE(second.widget.pos(), QPoint(123, 77));
    QCOMPARE(second.widget.size(), QSize(411, 222));
    QVERIFY(!second.widget.isMaximized());
}

void TestFieldStorage::PlacementKeysAndOrder()
{
    Window window(path_, true);
    window.widget.move(40, 50);
    window.widget.resize(300, 200);
    window.widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.widget));
    window.storage->Restore();
    window.storage->Store(false);
    // Each placement key is written twice: once with the primary screen's size as a suffix such as
    // (WIDTHxHEIGHT), and once without a suffix.
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    const QString size = QStringLiteral("(%1x%2)").arg(screen.width()).arg(screen.height());
    // The dpi is taken from the widget's own screen and rounded, while the size suffix comes from
    // the primary screen.
    const int dpi = qRound(window.widget.screen()->logicalDotsPerInch());
    // NormPos holds left, top, right, bottom: position (40,50) with size 300x200 gives
    // 40,50,340,250. With no minimized or maximized position, MinMaxPos is all -1.
    QCOMPARE(FileText(path_), QStringLiteral("[TForm1]\nFormVersion=0\nFlags=0\nShowCmd=1\nPixelsPerInch=%1\n"
                                             "MinMaxPos%2=-1,-1,-1,-1\nMinMaxPos=-1,-1,-1,-1\n"
                                             "NormPos%2=40,50,340,250\nNormPos=40,50,340,250\nVisible=0\n"
                                             "FilenameEdit2_Text=\nSrvIP_Text=\nLogin_Text=\nBaseDN_Text=\n")
                                  .arg(dpi)
                                  .arg(size));
}

void TestFieldStorage::PlacementIgnored_data()
{
    QTest::addColumn<QString>("placement");
    const int dpi = qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch());
    // Each row holds a placement that Restore must ignore: a PixelsPerInch 24 away from the
    // screen's, a left edge that is not below the right edge, or an empty NormPos.
    QTest::newRow("other dots per inch") << QStringLiteral("PixelsPerInch=%1\nNormPos=100,100,400,300\n").arg(dpi + 24);
    QTest::newRow("left not below right") << QStringLiteral("PixelsPerInch=%1\nNormPos=400,100,400,300\n").arg(dpi);
    QTest::newRow("no position") << QStringLiteral("PixelsPerInch=%1\nNormPos=\n").arg(dpi);
}

void TestFieldStorage::PlacementIgnored()
{
    QFETCH(QString, placement);
    WriteText(path_, QStringLiteral("[TForm1]\n") + placement);
    Window window(path_, true);
    window.widget.move(20, 30);
    window.widget.resize(300, 200);
    window.storage->Restore();
    // Both the position and the size stay as they were set before Restore.
    QCOMPARE(window.widget.pos(), QPoint(20, 30));
    QCOMPARE(window.widget.size(), QSize(300, 200));
}

void TestFieldStorage::PlacementWithoutScreenSizeKey()
{
    // Another screen size stored its own key; the key without a size is the
    // last placement stored on any screen. A missing number keeps the
    // current edge: the bottom stays at 30 + 200.
    WriteText(path_, QStringLiteral("[TForm1]\nNormPos(1x1)=1,1,2,2\nNormPos=60,70,360\n"));
    Window window(path_, true);
    window.widget.move(20, 30);
    window.widget.resize(300, 200);
    window.storage->Restore();
    QCOMPARE(window.widget.pos(), QPoint(60, 70));
    // The right edge 360 minus the left edge 60 gives width 300. The kept bottom 230 minus the top
    // 70 gives height 160.
    QCOMPARE(window.widget.size(), QSize(300, 160));
}

void TestFieldStorage::WindowStateRestored_data()
{
    QTest::addColumn<int>("showCmd");
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<bool>("minimized");
    QTest::newRow("normal") << 1 << false << false;
    QTest::newRow("restore") << 9 << false << false;
    QTest::newRow("maximized") << 3 << true << false;
    QTest::newRow("minimized") << 2 << false << true;
    QTest::newRow("minimized, no activation") << 7 << false << true;
    QTest::newRow("hidden is not a state") << 0 << false << false;
}

void TestFieldStorage::WindowStateRestored()
{
    QFETCH(int, showCmd);
    QFETCH(bool, maximized);
    QFETCH(bool, minimized);
    // Only ShowCmd is written, so only the window state can change. The widget is never shown, so
    // the flags checked are the ones Restore set.
    WriteText(path_, QStringLiteral("[TForm1]\nShowCmd=%1\n").arg(showCmd));
    Window window(path_, true);
    window.storage->Restore();
    QCOMPARE(window.widget.windowState().testFlag(Qt::WindowMaximized), maximized);
    QCOMPARE(window.widget.windowState().testFlag(Qt::WindowMinimized), minimized);
}

void TestFieldStorage::PasswordKeptOutOfTheFile()
{
    FakePasswordStore store;
    {
        Window first(path_);
        first.WithPassword(store);
        first.storage->Restore();
        // The store is read asynchronously after Restore, so this polls until the read ends before
        // any typing.
        QTRY_VERIFY(!first.storage->IsSecretReadPending());
        QTest::keyClicks(first["Password"], QStringLiteral(" pass word "));
        first.storage->Store(false);
    }
    QVERIFY(!FileText(path_).contains(QStringLiteral("pass word")));
    QVERIFY(!IniFile::Load(path_).HasKey("TForm1", "Password_Text"));
    // The store holds the password exactly as typed, spaces included, unlike file values, which
    // are trimmed.
    QCOMPARE(store.held, QStringLiteral(" pass word "));

    Window second(path_);
    second.WithPassword(store);
    // SecretsRestored marks the end of the read. The spy exists before Restore, so an early
    // emission is still caught.
    QSignalSpy restored(second.storage.get(), &FieldStorage::SecretsRestored);
    second.storage->Restore();
    QVERIFY(restored.wait());
    QCOMPARE(second["Password"]->text(), QStringLiteral(" pass word "));
    QVERIFY(reported_.isEmpty());
}

void TestFieldStorage::LegacyPasswordMovesIntoTheStore()
{
    // A file written with Password_Text supplies the password value.
    WriteText(path_, QStringLiteral("[TForm1]\nSrvIP_Text=10.0.0.5\nPassword_Text=old-secret\n"));
    FakePasswordStore store;
    Window window(path_);
    window.WithPassword(store);
    QSignalSpy restored(window.storage.get(), &FieldStorage::SecretsRestored);
    window.storage->Restore();
    QVERIFY(restored.wait());
    QCOMPARE(window["Password"]->text(), QStringLiteral("old-secret"));
    // The next Store moves that value into the store and drops the key, while keys such as
    // SrvIP_Text stay.
    window.storage->Store(false);
    QCOMPARE(store.held, QStringLiteral("old-secret"));
    QVERIFY(!FileText(path_).contains(QStringLiteral("old-secret")));
    QVERIFY(!IniFile::Load(path_).HasKey("TForm1", "Password_Text"));
    QCOMPARE(IniFile::Load(path_).Value("TForm1", "SrvIP_Text"), QStringLiteral("10.0.0.5"));
}

void TestFieldStorage::ClearedPasswordIsRemoved()
{
    FakePasswordStore store;
    store.holds = true;
    store.held = QStringLiteral("secret");
    Window window(path_);
    window.WithPassword(store);
    window.storage->Restore();
    QTRY_COMPARE(window["Password"]->text(), QStringLiteral("secret"));
    // Clearing the field makes Store's last call to the store a remove, and the store then holds
    // nothing.
    window["Password"]->clear();
    window.storage->Store(false);
    QVERIFY(!store.holds);
    QCOMPARE(store.calls.last(), QStringLiteral("remove"));
    QVERIFY(reported_.isEmpty());
}

void TestFieldStorage::UnavailableStoreReportedOnce()
{
    WriteText(path_, QStringLiteral("[TForm1]\nPassword_Text=old-secret\n"));
    FakePasswordStore store;
    store.mode = FakePasswordStore::Mode::Unavailable;
    Window window(path_);
    window.WithPassword(store);
    QSignalSpy restored(window.storage.get(), &FieldStorage::SecretsRestored);
    window.storage->Restore();
    QVERIFY(restored.wait());
    // The old value still serves this session, but leaves the file.
    QCOMPARE(window["Password"]->text(), QStringLiteral("old-secret"));
    QTest::keyClicks(window["Password"], QStringLiteral("-new"));
    window.storage->Store(false);
    // Restore and Store together give a single report.
    QCOMPARE(reported_.size(), 1);
    QVERIFY2(reported_.first().contains(QStringLiteral("no keyring")), qPrintable(reported_.first()));
    // Checking for "secret" covers both old-secret and old-secret-new, so neither password appears
    // in the report or in the file.
    QVERIFY(!reported_.first().contains(QStringLiteral("secret")));
    QVERIFY(!FileText(path_).contains(QStringLiteral("secret")));
}

// Two stores that never answer (a keyring waiting for its unlock prompt):
// the close waits once, not once per secret, and reports it once.
void TestFieldStorage::SilentStoreDoesNotHoldTheWindow()
{
    FakePasswordStore store;
    store.mode = FakePasswordStore::Mode::NeverAnswers;
    FakePasswordStore dataBaseStore;
    dataBaseStore.mode = FakePasswordStore::Mode::NeverAnswers;
    Window window(path_);
    // The storage limit is 1000 ms. Two waits would take at least 2000 ms, so the 1900 ms check
    // below fails if each secret is waited on.
    window.WithPassword(store, 1000);
    window.WithDataBasePassword(dataBaseStore);
    window["SrvIP"]->setText(QStringLiteral("kept"));
    window.widget.show();
    // The window must be active for setFocus to take, so that keyClicks reaches each edit.
    QVERIFY(QTest::qWaitForWindowActive(&window.widget));
    window.storage->Restore();
    // The read started by Restore never ends, so it is still pending while typing.
    QVERIFY(window.storage->IsSecretReadPending());
    QTest::keyClicks(window["Password"], QStringLiteral("typed"));
    window["FilenameEdit2"]->setFocus();
    QTest::keyClicks(window["FilenameEdit2"], QStringLiteral("postgresql://velmora:typed-too@db/usersdb"));
    window["SrvIP"]->setFocus();

    QElapsedTimer clock;
    clock.start();
    window.storage->Store(false);
    QVERIFY2(clock.elapsed() < 1900, qPrintable(QString::number(clock.elapsed())));
    // The password store saw the read from Restore and the write from Store.
    QCOMPARE(store.calls, QStringList({"read", "write"}));
    QCOMPARE(dataBaseStore.calls, QStringList({"write"}));  // the file said none was kept
    QCOMPARE(reported_.size(), 1);
    QVERIFY(reported_.first().contains(QStringLiteral("did not answer")));
    // "typed" also matches "typed-too", so this covers both secrets. The URI is kept without its
    // password.
    QVERIFY(!FileText(path_).contains(QStringLiteral("typed")));
    QCOMPARE(IniFile::Load(path_).Value("TForm1", "FilenameEdit2_Text"),
             QStringLiteral("postgresql://velmora@db/usersdb"));
}

void TestFieldStorage::TypingDuringTheReadWins()
{
    FakePasswordStore store;
    store.holds = true;
    store.held = QStringLiteral("stored");
    Window window(path_);
    window.WithPassword(store);
    QSignalSpy restored(window.storage.get(), &FieldStorage::SecretsRestored);
    window.storage->Restore();
    // Typing happens while the read is still pending; the value "stored" that arrives afterwards
    // does not replace it.
    QTest::keyClicks(window["Password"], QStringLiteral("typed"));
    QVERIFY(restored.wait());
    QCOMPARE(window["Password"]->text(), QStringLiteral("typed"));
}

QTEST_MAIN(TestFieldStorage)
#include "TestFieldStorage.moc"
