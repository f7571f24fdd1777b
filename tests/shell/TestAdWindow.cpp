// The window of VelmoraTesselAD: its controls, and runs started from its Run
// button against a private slapd and a real SQLite user database.

#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "IniFile.h"
#include "RunTexts.h"
#include "ScriptedLdapPeer.h"
#include "ShellTestSupport.h"
#include "SlapdTestServer.h"
#include "TestSupport.h"
#include "TForm1.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>

namespace {

// The first Processing line of every run. A run that fails at connect leaves only this line, and a
// later run's lines are appended after it.
const QString BeginLine = RunTexts::AdBeginLine;
// The Processing pane after one full successful run, in order. MissingDataBaseMessage compares
// against the first four entries, so the order of this list is part of what is checked.
const QStringList CompleteRunLines = {
    BeginLine,
    RunTexts::LoginOk,
    RunTexts::BindOk,
    RunTexts::SearchOk(8),
    RunTexts::DataBaseLoadOk,
    RunTexts::SetAccountStateOk,
    RunTexts::LogoutOk,
    RunTexts::AdEndLine,
};

}  // namespace

// Each test function gets a fresh temporary folder, SQLite user database and pair of fake password
// stores from init, while one slapd started in initTestCase serves every test. Failures reported
// through ErrorReporter are collected in reported_ rather than shown, so each run can assert that
// nothing was reported.
class TestAdWindow : public QObject {
    Q_OBJECT
private slots:
    // Starts slapd once for the whole test case. Every test that calls FillDirectoryFields or
    // HostPort depends on it having been loaded from the members LDIF here.
    void initTestCase();
    void init();
    void cleanup();

    void Controls_data();
    void Controls();
    void Window();
    void FocusOrder();
    void PasswordIsMasked();
    void DataBaseDialogRemovesQuotes();

    void RunAgainstTheDirectory();
    void UnreachableServerIsShownAndWindowGoesOn();
    void CancelWhileTheServerIsSilent_data();
    void CancelWhileTheServerIsSilent();
    void MissingDataBaseMessage();
    void FieldsAndPasswordSurviveARestart();

private:
    std::unique_ptr<TForm1> MakeWindow();
    void FillDirectoryFields(TForm1& window) const;

    SlapdTestServer slapd_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString storagePath_;
    QString dataBase_;
    QStringList reported_;
    std::unique_ptr<FakePasswordStore> passwords_;
    std::unique_ptr<FakePasswordStore> dataBasePasswords_;
};

void TestAdWindow::initTestCase()
{
    slapd_.Start(SlapdTestServer::MembersLdifPath());
}

void TestAdWindow::init()
{
    // A new temporary folder per test keeps each test's INI file and database from being seen by
    // the next test.
    dir_ = std::make_unique<QTemporaryDir>();
    storagePath_ = dir_->filePath(QStringLiteral("VelmoraTesselAD.INI"));
    dataBase_ = dir_->filePath(QStringLiteral("UsersDB.sqlite"));
    CreateSqliteUserDatabase(dataBase_);
    // New fake stores per test, so a password written by FieldsAndPasswordSurviveARestart is never
    // held when another test starts.
    passwords_ = std::make_unique<FakePasswordStore>();
    dataBasePasswords_ = std::make_unique<FakePasswordStore>();
    reported_.clear();
    // Error texts are collected instead of opening a box. The lambda captures this, which is why
    // cleanup clears the handler again.
    ErrorReporter::SetHandler([this](const QString& text) { reported_ << text; });
}

void TestAdWindow::cleanup()
{
    // Clears the handler so nothing writes into a finished test's list, and so a test that sets
    // the real box does not leak that choice.
    ErrorReporter::SetHandler({});
}

// Builds the window against this test's INI path and both fake stores, leaving every other Setup
// member at its default.
std::unique_ptr<TForm1> TestAdWindow::MakeWindow()
{
    TForm1::Setup setup;
    setup.storagePath = storagePath_;
    setup.passwordStore = passwords_.get();
    setup.dataBasePasswordStore = dataBasePasswords_.get();
    return std::make_unique<TForm1>(setup);
}

// Values that let a whole run succeed against the private slapd. Tests then overwrite single
// fields to make one step fail.
void TestAdWindow::FillDirectoryFields(TForm1& window) const
{
    window.SrvIP->setText(slapd_.HostPort());
    window.BaseDN->setText(QStringLiteral("DC=example,DC=test"));
    window.Login->setText(SlapdTestServer::ReaderDn());
    window.Password->setText(SlapdTestServer::ReaderPassword());
    window.FilenameEdit2->setText(dataBase_);
}

void TestAdWindow::Controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");    // caption, or the text of the label above an edit
    // For an edit, VerifyDesignedControl also places its label. For SrvIP at y=16, the label's
    // bottom must be 12, because 12 + 1 + 3 = 16.
    QTest::addColumn<QRect>("geometry");  // an empty size: sized to the text
    QTest::newRow("SrvIP") << "SrvIP"
                           << "QLineEdit"
                           << "Server IP (Domain IP):" << QRect(0, 16, 225, 21);
    QTest::newRow("BaseDN") << "BaseDN"
                            << "QLineEdit"
                            << "Base DN (example: DC=domain,DC=local):" << QRect(0, 56, 225, 21);
    QTest::newRow("Login") << "Login"
                           << "QLineEdit"
                           << "Login (example: administrator@domain.local):" << QRect(296, 16, 209, 21);
    QTest::newRow("Password") << "Password"
                              << "QLineEdit"
                              << "Password:" << QRect(296, 56, 209, 21);
    QTest::newRow("Button1") << "Button1"
                             << "QPushButton"
                             << "Run" << QRect(528, 48, 129, 33);
    QTest::newRow("Label1") << "Label1"
                            << "QLabel"
                            << "1.00.03" << QRect(620, 0, 44, 13);
    // A zero size means only the top-left corner is compared, since the label is sized to its
    // caption.
    QTest::newRow("Label2") << "Label2"
                            << "QLabel"
                            << "DataBase:" << QRect(0, 88, 0, 0);
    QTest::newRow("FilenameEdit2") << "FilenameEdit2"
                                   << "FileFieldWidget"
                                   << "" << QRect(0, 104, 657, 21);
    QTest::newRow("Label4") << "Label4"
                            << "QLabel"
                            << "Processing:" << QRect(0, 128, 0, 0);
    QTest::newRow("Memo1") << "Memo1"
                           << "LogPaneWidget"
                           << "" << QRect(0, 144, 337, 345);
    QTest::newRow("Label3") << "Label3"
                            << "QLabel"
                            << "New:" << QRect(344, 128, 0, 0);
    QTest::newRow("Memo2") << "Memo2"
                           << "LogPaneWidget"
                           << "" << QRect(344, 144, 321, 345);
}

void TestAdWindow::Controls()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    // A fresh window per row, so one row's checks cannot see another row's changes.
    auto window = MakeWindow();
    VerifyDesignedControl(*window, name, className, text, geometry);
}

void TestAdWindow::Window()
{
    auto window = MakeWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("VelmoraTesselAD"));
    QCOMPARE(window->pos(), QPoint(200, 103));
    QCOMPARE(window->size(), QSize(667, 492));
    QCOMPARE(window->font().pointSize(), 8);
    QVERIFY(window->Label1->font().bold());
    QVERIFY(window->Label1->alignment().testFlag(Qt::AlignRight));
    QCOMPARE(window->FilenameEdit2->Filter(), QStringLiteral("All files (*.*)|*.*"));
}

void TestAdWindow::FocusOrder()
{
    auto window = MakeWindow();
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QCOMPARE(QApplication::focusWidget(), window->Button1);
    // Button1 has the focus at start and comes back as the ninth name after eight Tab presses, so
    // the cycle has exactly eight stops.
    QCOMPARE(TabOrder(8), QStringList({"Button1", "Memo1", "Memo2", "FilenameEdit2", "SrvIP", "BaseDN", "Login",
                                       "Password", "Button1"}));
}

void TestAdWindow::PasswordIsMasked()
{
    auto window = MakeWindow();
    QCOMPARE(window->Password->echoMode(), QLineEdit::Password);
    // The style must draw '*' for masked characters. That is why three typed letters display as
    // "***".
    QCOMPARE(window->Password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, window->Password),
             int(u'*'));
    window->Password->setText(QStringLiteral("abc"));
    QCOMPARE(window->Password->displayText(), QStringLiteral("***"));
}

void TestAdWindow::DataBaseDialogRemovesQuotes()
{
    TForm1::Setup setup;
    setup.storagePath = storagePath_;
    setup.passwordStore = passwords_.get();
    setup.dataBasePasswordStore = dataBasePasswords_.get();
    // The fake dialog returns a path with quotes at both ends and inside it. The expected text
    // shows every double quote is dropped, not only the outer pair.
    setup.openDialog = [](QWidget*, const QString&, const QString&, const QString&) {
        return std::optional<QString>(QStringLiteral("\"/srv/\"users\".sqlite\""));
    };
    TForm1 window(setup);
    QTest::mouseClick(window.FilenameEdit2->BrowseButton(), Qt::LeftButton);
    QCOMPARE(window.FilenameEdit2->text(), QStringLiteral("/srv/users.sqlite"));
}

void TestAdWindow::RunAgainstTheDirectory()
{
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    FillDirectoryFields(*window);

    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
    QCOMPARE(window->Memo1->Lines(), CompleteRunLines);
    const QStringList created = window->Memo2->Lines();
    QVERIFY(created.contains(QStringLiteral("Ann Lee|Sales|alee")));
    QVERIFY(created.contains(QStringLiteral("Иван Петров|Отдел продаж|ipetrov")));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT account_state FROM users WHERE Login = 'alee'")),
             QStringList{QStringLiteral("ACTIVE")});
    // Neither pane may echo the reader's bind password, in any line of either run.
    for (const QString& line : window->Memo1->Lines() + created)
        QVERIFY(!line.contains(SlapdTestServer::ReaderPassword()));

    // A second run's lines follow the first run's.
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    // A second run on the same window appends its Processing lines after the first run's lines,
    // which are kept as they were.
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
    const QStringList lines = window->Memo1->Lines();
    QCOMPARE(lines.mid(0, CompleteRunLines.size()), CompleteRunLines);
    QCOMPARE(lines.last(), CompleteRunLines.last());
    QVERIFY(lines.contains(QStringLiteral("Sales|Ann Lee")));
    // The New pane is unchanged by the second run.
    QCOMPARE(window->Memo2->Lines(), created);
}

void TestAdWindow::UnreachableServerIsShownAndWindowGoesOn()
{
    // An empty handler sends errors to the real error box, which the watcher below records and
    // closes.
    ErrorReporter::SetHandler({});  // the real error box
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    FillDirectoryFields(*window);
    // A loopback port from FreeLoopbackPort, so the connect step fails.
    window->SrvIP->setText(QStringLiteral("127.0.0.1:%1").arg(FreeLoopbackPort()));

    ModalBoxWatcher watcher;
    // Armed before the click, because the box is modal. The watcher re-posts itself through zero
    // timers until the box is the active modal widget.
    watcher.Arm();
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QCOMPARE(watcher.seen, 1);
    QCOMPARE(watcher.objectName, QStringLiteral("errorBox"));
    QCOMPARE(watcher.title, QStringLiteral("Testadwindow"));
    QVERIFY2(watcher.text.contains(QStringLiteral("Cannot connect to the directory server")), qPrintable(watcher.text));
    QVERIFY(!watcher.text.contains(SlapdTestServer::ReaderPassword()));
    // The failed run leaves only the begin line, and the window stays usable: Button1 is enabled
    // again.
    QCOMPARE(window->Memo1->Lines(), QStringList{BeginLine});
    QVERIFY(window->Button1->isEnabled());

    window->SrvIP->setText(slapd_.HostPort());
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    // The successful retry appends a complete run after the leftover begin line, so the pane is
    // not cleared between runs.
    QCOMPARE(window->Memo1->Lines(), QStringList{BeginLine} + CompleteRunLines);
}

void TestAdWindow::CancelWhileTheServerIsSilent_data()
{
    QTest::addColumn<QString>("scenario");
    // How many Processing lines appear before the peer goes silent. 3 is begin, login and bind
    // before the unanswered search; 1 is the begin line alone while the connect waits.
    QTest::addColumn<int>("linesBeforeSilence");
    // A peer that takes the bind and never answers the search.
    QTest::newRow("search never answered") << "silent-search" << 3;
    // A peer whose packets are dropped: the TCP connect itself waits.
    QTest::newRow("connect never completes") << "never-connects" << 1;
}

void TestAdWindow::CancelWhileTheServerIsSilent()
{
    QFETCH(QString, scenario);
    QFETCH(int, linesBeforeSilence);
    ScriptedPeer peer;
    peer.Start(scenario);
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    FillDirectoryFields(*window);
    window->SrvIP->setText(peer.Server());
    window->Login->setText(ScriptedPeer::Login());
    window->Password->setText(ScriptedPeer::Password());
    // A dump taken before the run, to prove that a cancelled run writes nothing to the database.
    const QStringList before = QuerySqliteDump(dataBase_);

    QElapsedTimer clock;
    qint64 longestGap = 0;
    qint64 last = 0;
    // Ticks every 10 ms on the GUI thread. Any stall in the event loop shows up as a long gap
    // between two ticks.
    QTimer tick;
    tick.setInterval(10);
    connect(&tick, &QTimer::timeout, [&] {
        // The widest gap between consecutive ticks. Ticks at 10, 20 and 150 ms would give 130 and
        // fail the check below.
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    tick.start();
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return window->Memo1->Lines().size() == linesBeforeSilence; }, 10000));
    // Half a second of server silence. A blocking network call on the GUI thread would show here
    // as a gap of several hundred ms.
    QTest::qWait(500);  // the server is silent; the window is not
    // While a run is in progress, the Run button turns into Cancel, and clicking it again cancels.
    QCOMPARE(window->Button1->text(), QStringLiteral("Cancel"));
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    // Cancelling must end the run within two seconds, even though the server never answers.
    QVERIFY(QTest::qWaitFor([&] { return !window->IsRunInProgress(); }, 2000));
    tick.stop();

    // Below 100 ms means the event loop kept running through the whole stall and the cancel.
    QVERIFY2(longestGap < 100, qPrintable(QString::number(longestGap)));
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
    QCOMPARE(window->Memo1->Lines().last(), RunTexts::CancelledLine);
    QCOMPARE(QuerySqliteDump(dataBase_), before);
    QCOMPARE(window->Button1->text(), QStringLiteral("Run"));
}

// With the database path pointing at a missing file, the plain message box appears after the
// search line. The run then stops before DataBaseLoadOk, and nothing goes to ErrorReporter.
void TestAdWindow::MissingDataBaseMessage()
{
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    FillDirectoryFields(*window);
    window->FilenameEdit2->setText(dir_->filePath(QStringLiteral("none.sqlite")));
    ModalBoxWatcher watcher;
    watcher.Arm();
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QCOMPARE(watcher.seen, 1);
    QCOMPARE(watcher.objectName, QStringLiteral("messageBox"));
    QCOMPARE(watcher.title, QStringLiteral("Testadwindow"));
    QCOMPARE(watcher.text, QStringLiteral("Not found DataBase. Please select DataBase."));
    // A single-button box, so the watcher's click on its first button is the only way to close it.
    QCOMPARE(watcher.buttons, 1);
    QCOMPARE(window->Memo1->Lines(), CompleteRunLines.mid(0, 4));
    QVERIFY(reported_.isEmpty());
}

void TestAdWindow::FieldsAndPasswordSurviveARestart()
{
    {
        auto window = MakeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Waits until the store read started by the new window has finished, so the fields filled
        // next are not overwritten when it answers.
        QTRY_VERIFY(!window->FormStorage1->IsSecretReadPending());
        FillDirectoryFields(*window);
        // A trailing space on Login. The restored value compared below has no space, so that space
        // does not survive the restart.
        window->Login->setText(window->Login->text() + QStringLiteral(" "));
        // Typed keys append to the filled password, so the stored value must be the reader
        // password followed by "x".
        QTest::keyClicks(window->Password, QStringLiteral("x"));
        // Closing the window saves the fields. The password goes to the fake store and the other
        // fields go to the INI file.
        QVERIFY(window->close());
    }
    const QString password = SlapdTestServer::ReaderPassword() + QStringLiteral("x");
    QCOMPARE(passwords_->held, password);
    QFile file(storagePath_);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY(!text.contains(password));
    // The INI section holds exactly these keys, in this order, and no password entry.
    QCOMPARE(IniFile::FromText(text).Keys("TForm1"),
             QStringList({"FormVersion", "FilenameEdit2_Text", "SrvIP_Text", "Login_Text", "BaseDN_Text"}));

    auto window = MakeWindow();
    // The fake store answers on a zero timer, so the password only arrives after the event loop
    // runs. The spy waits for that restore.
    QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
    window->show();
    QVERIFY(restored.wait());
    QCOMPARE(window->SrvIP->text(), slapd_.HostPort());
    QCOMPARE(window->Login->text(), SlapdTestServer::ReaderDn());
    QCOMPARE(window->BaseDN->text(), QStringLiteral("DC=example,DC=test"));
    QCOMPARE(window->FilenameEdit2->text(), dataBase_);
    // The password typed before the restart comes back from the fake store, not from the INI file.
    QCOMPARE(window->Password->text(), password);
    QVERIFY(reported_.isEmpty());
}

QTEST_MAIN(TestAdWindow)
#include "TestAdWindow.moc"
