// The window of VelmoraTesselExcel: its controls, and runs started from its
// Run button on a real workbook and a real SQLite user database.

#include "DataBasePasswordMask.h"
#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "IniFile.h"
#include "RunTexts.h"
#include "ShellTestSupport.h"
#include "TForm1.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <optional>

namespace {

QString Fixture(const QString& name)
{
    return QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/shell/") + name;
}

const QString DataBaseNotFound = QStringLiteral("Not found DataBase. Please select DataBase.");
const QString InputNotFound = QStringLiteral("Not found Input. Please select Input.");

const QStringList FirstRunNewLines = {
    QStringLiteral("-----Dept A-----"),
    QStringLiteral("Ann Lee|Dept A|alee"),
    QStringLiteral("Bob Stone|Dept A|bstone"),
};
const QStringList SecondRunUpdateLines = {
    QStringLiteral("Dept A|Ann Lee"),
    QStringLiteral("Dept A|Bob Stone"),
};

}  // namespace

class TestExcelWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void Window();
    void FocusOrder();
    void ControlsKeepPlaceWhenResized();
    void DialogNames_data();
    void DialogNames();

    void RunsAppendToThePanes();
    void LargeRunKeepsTheWindowResponsive();
    void CancelWhileReadingChangesNothing();
    void CloseWhileApplyingWaitsForTheEnd();
    void GuardQuestionDefaultsToNothing_data();
    void GuardQuestionDefaultsToNothing();
    void UndoShowsAsksAndUndoes_data();
    void UndoShowsAsksAndUndoes();
    void ClosedWhileTheGuardAsks_data();
    void ClosedWhileTheGuardAsks();
    void PreviewChangesNothing();
    void RunErrorIsShownAndWindowGoesOn();
    void MessageBoxes_data();
    void MessageBoxes();

    void FieldsAndPlacementSurviveARestart();
    void DataBasePasswordKeptInTheStore();
    void WithoutADataBasePasswordTheStoreIsNeverAsked();
    void OtherDotsPerInchOpensAtDesignedPlace();
    void UnwritableStorageIsReportedAndWindowCloses();

private:
    std::unique_ptr<TForm1> MakeWindow();

    std::unique_ptr<QTemporaryDir> dir_;
    QString storagePath_;
    QString dataBase_;
    QStringList reported_;
    std::unique_ptr<FakePasswordStore> dataBasePasswords_;
};

void TestExcelWindow::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    storagePath_ = dir_->filePath(QStringLiteral("VelmoraTesselExcel.INI"));
    dataBase_ = dir_->filePath(QStringLiteral("UsersDB.sqlite"));
    dataBasePasswords_ = std::make_unique<FakePasswordStore>();
    CreateSqliteUserDatabase(dataBase_);
    reported_.clear();
    ErrorReporter::SetHandler([this](const QString& text) { reported_ << text; });
}

void TestExcelWindow::cleanup()
{
    ErrorReporter::SetHandler({});
}

std::unique_ptr<TForm1> TestExcelWindow::MakeWindow()
{
    TForm1::Setup setup;
    setup.storagePath = storagePath_;
    setup.dataBasePasswordStore = dataBasePasswords_.get();
    return std::make_unique<TForm1>(setup);
}

// The designed controls, and whether a person can read them: TestWindowLayout.
void TestExcelWindow::Window()
{
    auto window = MakeWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("VelmoraTesselExcel"));
    QCOMPARE(window->pos(), QPoint(295, 145));
    QCOMPARE(window->size(), QSize(693, 443));
    QCOMPARE(window->font().pointSize(), 8);
    QCOMPARE(window->palette().color(QPalette::Window), window->palette().color(QPalette::Button));
    QCOMPARE(window->FilenameEdit1->Filter(), QStringLiteral("Все файлы (*.*)|*.*"));
    QCOMPARE(window->FilenameEdit2->Filter(), QStringLiteral("All files (*.*)|*.*"));
}

void TestExcelWindow::FocusOrder()
{
    auto window = MakeWindow();
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QCOMPARE(QApplication::focusWidget(), window->Button1);
    QCOMPARE(TabOrder(5), QStringList({"Button1", "Memo1", "FilenameEdit1", "Memo2", "FilenameEdit2", "Button1"}));
}

void TestExcelWindow::ControlsKeepPlaceWhenResized()
{
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->resize(300, 200);
    QCoreApplication::processEvents();
    QCOMPARE(window->Memo2->geometry(), QRect(368, 96, 321, 345));
    window->resize(1200, 900);
    QCoreApplication::processEvents();
    QCOMPARE(window->Button1->geometry(), QRect(592, 40, 75, 33));
}

void TestExcelWindow::DialogNames_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("text");
    QTest::newRow("database: quotes removed") << "FilenameEdit2"
                                              << "\"/srv/my \"db\".sqlite\""
                                              << "/srv/my db.sqlite";
    QTest::newRow("database: plain path") << "FilenameEdit2"
                                          << "/srv/db.sqlite"
                                          << "/srv/db.sqlite";
    QTest::newRow("input: taken as chosen") << "FilenameEdit1"
                                            << "/srv/\"staff\".xlsx"
                                            << "/srv/\"staff\".xlsx";
}

void TestExcelWindow::DialogNames()
{
    QFETCH(QString, field);
    QFETCH(QString, chosen);
    QFETCH(QString, text);
    TForm1::Setup setup;
    setup.storagePath = storagePath_;
    setup.openDialog = [&](QWidget*, const QString&, const QString&, const QString&) {
        return std::optional<QString>(chosen);
    };
    TForm1 window(setup);
    auto* edit = window.findChild<FileFieldWidget*>(field);
    QTest::mouseClick(edit->BrowseButton(), Qt::LeftButton);
    QCOMPARE(edit->text(), text);
}

void TestExcelWindow::RunsAppendToThePanes()
{
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(Fixture(QStringLiteral("two-people.xlsx")));
    window->FilenameEdit2->setText(dataBase_);

    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
    QCOMPARE(window->Memo2->Lines(), FirstRunNewLines);
    QCOMPARE(window->Memo1->Lines(), QStringList());
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT Login, account_state, FullName, Department, "
                                                 "Birth FROM users ORDER BY Login")),
             QStringList({"alee|ACTIVE|Ann Lee|Dept A|1985", "bstone|ACTIVE|Bob Stone|Dept A|1990"}));

    // Text the operator typed stays; the next run's lines follow it.
    QTest::keyClicks(window->Memo1, QStringLiteral("note"));
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
    QCOMPARE(window->Memo1->Lines(), QStringList{QStringLiteral("note")} + SecondRunUpdateLines);
    QCOMPARE(window->Memo2->Lines(), FirstRunNewLines);
    QVERIFY(window->Button1->isEnabled());
}

// A staff list of `rows` people (bench's generator, xlsxwriter).
static QString LargeWorkbook(const QTemporaryDir& dir, int rows)
{
    const QString path = dir.filePath(QStringLiteral("large.xlsx"));
    RunToEnd(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral(VELMORA_SOURCE_DIR "/bench/spreadsheet_run_workbook.py"), path, QString::number(rows)}, {},
             120000);
    return path;
}

void TestExcelWindow::LargeRunKeepsTheWindowResponsive()
{
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(LargeWorkbook(*dir_, 20000));
    window->FilenameEdit2->setText(dataBase_);

    // A timer of the window's thread, and the longest it waited for its turn.
    QElapsedTimer clock;
    qint64 longestGap = 0;
    qint64 last = 0;
    QStringList progress;
    QTimer tick;
    tick.setInterval(10);
    connect(&tick, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
        if (window->windowTitle() != QLatin1String(TForm1::Caption))
            progress << window->windowTitle();
    });
    clock.start();
    tick.start();
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QVERIFY(window->IsRunInProgress());
    // A second start while it runs does nothing: the button is Cancel or
    // disabled, Preview is disabled, and a start by code is refused.
    QVERIFY(window->Button1->text() == QLatin1String("Cancel") || !window->Button1->isEnabled());
    QVERIFY(!window->PreviewButton->isEnabled());
    window->PreviewButtonClick();
    // Fields stay editable during the run; the run uses what they said.
    window->FilenameEdit2->setText(dir_->filePath(QStringLiteral("other.sqlite")));
    QVERIFY(QTest::qWaitFor([&] { return !window->IsRunInProgress(); }, 120000));
    tick.stop();

    QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
    QVERIFY2(longestGap < 100, qPrintable(QString::number(longestGap)));
    const QStringList added = window->Memo2->Lines();
    // Every department (a header row every 1,000 rows) and person, in order.
    QCOMPARE(added.size(), 20000);
    QCOMPARE(added.first(), QStringLiteral("-----Department 001-----"));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT count(*) FROM users")), QStringList{"19980"});
    QVERIFY(!progress.isEmpty());
    QCOMPARE(window->windowTitle(), QLatin1String(TForm1::Caption));
    QCOMPARE(window->Button1->text(), QStringLiteral("Run"));
    QVERIFY(window->Button1->isEnabled() && window->PreviewButton->isEnabled());
}

void TestExcelWindow::CancelWhileReadingChangesNothing()
{
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(LargeWorkbook(*dir_, 200000));
    window->FilenameEdit2->setText(dataBase_);
    const QStringList before = QuerySqliteDump(dataBase_);

    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QCOMPARE(window->Button1->text(), QStringLiteral("Cancel"));
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !window->IsRunInProgress(); }, 120000));
    QCOMPARE(window->Memo1->Lines(), QStringList{RunTexts::CancelledLine});
    QVERIFY(window->Memo2->Lines().isEmpty());
    QCOMPARE(QuerySqliteDump(dataBase_), before);
    QVERIFY(reported_.isEmpty());
}

void TestExcelWindow::CloseWhileApplyingWaitsForTheEnd()
{
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(LargeWorkbook(*dir_, 20000));
    window->FilenameEdit2->setText(dataBase_);

    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return window->RunPhase() == RunWorker::Phase::Applying; }, 60000));
    QVERIFY(!window->Button1->isEnabled());
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return !window->isVisible(); }, 60000));
    QVERIFY(window->FormStorage1->IsStored());
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT count(*) FROM users")), QStringList{"19980"});
    QCOMPARE(window->Memo2->Lines().size(), 20000);
}

void TestExcelWindow::GuardQuestionDefaultsToNothing_data()
{
    QTest::addColumn<std::optional<Qt::Key>>("key");  // none: click the first (run) button
    QTest::addColumn<bool>("blocked");
    QTest::newRow("Enter") << std::optional<Qt::Key>(Qt::Key_Return) << false;
    QTest::newRow("Escape") << std::optional<Qt::Key>(Qt::Key_Escape) << false;
    QTest::newRow("block and run") << std::optional<Qt::Key>() << true;
}

void TestExcelWindow::GuardQuestionDefaultsToNothing()
{
    QFETCH(std::optional<Qt::Key>, key);
    QFETCH(bool, blocked);
    ExecuteSqlite(dataBase_, QStringLiteral("INSERT INTO users (account_state, Login, FullName, can_update) "
                                            "VALUES ('ACTIVE', 'left', 'Left Person', 'yes');\n"));
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/spreadsheet/run/titles-only.xlsx"));
    window->FilenameEdit2->setText(dataBase_);

    ModalBoxWatcher watcher;
    watcher.key = key;
    watcher.Arm();
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QCOMPARE(watcher.seen, 1);
    QCOMPARE(watcher.objectName, QStringLiteral("questionBox"));
    QCOMPARE(watcher.title, QStringLiteral("Testexcelwindow"));
    QCOMPARE(watcher.buttons, 2);
    QVERIFY2(watcher.text.contains(QStringLiteral("left|Left Person")), qPrintable(watcher.text));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT account_state FROM users")),
             QStringList{blocked ? "BLOCKED" : "ACTIVE"});
    QCOMPARE(window->Memo1->Lines(), blocked ? QStringList() : QStringList{RunTexts::StoppedLine});
}

// The Undo button of both windows (their shared code): what the undo would
// do in the panes, then the question, whose default changes nothing.
void TestExcelWindow::UndoShowsAsksAndUndoes_data()
{
    QTest::addColumn<std::optional<Qt::Key>>("key");  // none: click the first (undo) button
    QTest::addColumn<bool>("undone");
    QTest::newRow("Enter: stop") << std::optional<Qt::Key>(Qt::Key_Return) << false;
    QTest::newRow("Escape: stop") << std::optional<Qt::Key>(Qt::Key_Escape) << false;
    QTest::newRow("undo") << std::optional<Qt::Key>() << true;
}

void TestExcelWindow::UndoShowsAsksAndUndoes()
{
    QFETCH(std::optional<Qt::Key>, key);
    QFETCH(bool, undone);
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->UndoButton->toolTip(), QStringLiteral("Undo the last run"));
    QCOMPARE(window->UndoButton->focusPolicy(), Qt::ClickFocus);
    window->FilenameEdit1->setText(Fixture(QStringLiteral("two-people.xlsx")));
    window->FilenameEdit2->setText(dataBase_);
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    const QStringList afterRun = QuerySqliteDump(dataBase_);

    ModalBoxWatcher watcher;
    watcher.key = key;
    watcher.Arm();
    QVERIFY(ClickAndWaitForRun(*window, window->UndoButton));
    QCOMPARE(watcher.seen, 1);
    QCOMPARE(watcher.objectName, QStringLiteral("questionBox"));
    QCOMPARE(watcher.title, QStringLiteral("Testexcelwindow"));
    const QStringList lines = window->Memo1->Lines();
    QVERIFY2(lines.contains(QStringLiteral("Restore: alee (blocked)")), qPrintable(lines.join(u'\n')));
    QVERIFY2(lines.contains(QStringLiteral("Restore: bstone (blocked)")), qPrintable(lines.join(u'\n')));
    QVERIFY2(lines.contains(QStringLiteral("----- UNDO PREVIEW: 2 to restore, 0 left -----")),
             qPrintable(lines.join(u'\n')));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT DISTINCT account_state FROM users")),
             QStringList{undone ? "BLOCKED" : "ACTIVE"});
    if (!undone)
        QCOMPARE(QuerySqliteDump(dataBase_), afterRun);
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT count(*) FROM velmora_runs")),
             QStringList{undone ? "2" : "1"});
}

void TestExcelWindow::ClosedWhileTheGuardAsks_data()
{
    QTest::addColumn<std::optional<Qt::Key>>("key");  // none: click the first (run) button
    QTest::addColumn<bool>("destroyed");              // the window goes while the box is open
    QTest::newRow("closed, then Stop") << std::optional<Qt::Key>(Qt::Key_Escape) << false;
    QTest::newRow("closed, then block and run") << std::optional<Qt::Key>() << false;
    QTest::newRow("destroyed") << std::optional<Qt::Key>() << true;
}

// Closing while the run asks waits for the answer, and a run closed that way
// never applies; a window destroyed while it asks neither hangs nor leaves
// the run waiting for an answer that cannot come.
void TestExcelWindow::ClosedWhileTheGuardAsks()
{
    QFETCH(std::optional<Qt::Key>, key);
    QFETCH(bool, destroyed);
    ExecuteSqlite(dataBase_, QStringLiteral("INSERT INTO users (account_state, Login, FullName, can_update) "
                                            "VALUES ('ACTIVE', 'left', 'Left Person', 'yes');\n"));
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/spreadsheet/run/titles-only.xlsx"));
    window->FilenameEdit2->setText(dataBase_);
    const QStringList before = QuerySqliteDump(dataBase_);

    bool asked = false;
    bool closeRefused = false;
    std::function<void()> whenAsked = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, whenAsked);
            return;
        }
        asked = box->objectName() == QLatin1String("questionBox");
        closeRefused = !window->close() && window->isVisible();
        if (destroyed)
            window.reset();
        else if (key)
            QTest::keyClick(box, *key);
        else
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
    };
    QTimer::singleShot(0, whenAsked);
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !window || !window->isVisible(); }, 60000));
    QVERIFY(asked);
    QVERIFY(closeRefused);
    QCOMPARE(QuerySqliteDump(dataBase_), before);
    if (window) {
        QVERIFY(!window->IsRunInProgress());
        QVERIFY(window->FormStorage1->IsStored());
        QCOMPARE(window->Memo1->Lines().last(), key ? RunTexts::StoppedLine : RunTexts::CancelledLine);
    }
    QVERIFY(reported_.isEmpty());
}

void TestExcelWindow::PreviewChangesNothing()
{
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(Fixture(QStringLiteral("two-people.xlsx")));
    window->FilenameEdit2->setText(dataBase_);
    const QStringList before = QuerySqliteDump(dataBase_);

    QVERIFY(ClickAndWaitForRun(*window, window->PreviewButton));
    QCOMPARE(QuerySqliteDump(dataBase_), before);
    const QString frame = QStringLiteral("----- PREVIEW: what a run would do -----");
    const QString end = QStringLiteral("----- PREVIEW: nothing was changed -----");
    QCOMPARE(window->Memo2->Lines(), QStringList{frame} + FirstRunNewLines + QStringList{end});
    QCOMPARE(window->Memo1->Lines(),
             (QStringList{
                 frame, "----- PREVIEW: would become BLOCKED -----",
                 "----- PREVIEW: 2 new, 0 updated, 0 to block -----", "----- PREVIEW: 0 reactivated, 0 unchanged -----",
                 "----- PREVIEW: 0 skipped, 1 new departments -----",
                 end}));

    // The run then does what the preview said.
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QCOMPARE(window->Memo2->Lines().mid(5), FirstRunNewLines);
}

void TestExcelWindow::RunErrorIsShownAndWindowGoesOn()
{
    ErrorReporter::SetHandler({});  // the real error box
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(Fixture(QStringLiteral("not-a-workbook.xlsx")));
    window->FilenameEdit2->setText(dataBase_);

    ModalBoxWatcher watcher;
    watcher.Arm();
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QCOMPARE(watcher.seen, 1);
    QCOMPARE(watcher.objectName, QStringLiteral("errorBox"));
    QCOMPARE(watcher.title, QStringLiteral("Testexcelwindow"));
    QVERIFY2(watcher.text.contains(QStringLiteral("not-a-workbook.xlsx")), qPrintable(watcher.text));
    QCOMPARE(watcher.buttons, 1);
    QVERIFY(window->Button1->isEnabled());
    QVERIFY(!window->IsRunInProgress());

    window->FilenameEdit1->setText(Fixture(QStringLiteral("two-people.xlsx")));
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QCOMPARE(window->Memo2->Lines(), FirstRunNewLines);
}

void TestExcelWindow::MessageBoxes_data()
{
    QTest::addColumn<bool>("withDataBase");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("message");
    QTest::newRow("no database") << false << Fixture(QStringLiteral("two-people.xlsx")) << DataBaseNotFound;
    QTest::newRow("no input") << true << QString() << InputNotFound;
    QTest::newRow("input is a folder") << true << QStringLiteral(VELMORA_SOURCE_DIR) << InputNotFound;
}

void TestExcelWindow::MessageBoxes()
{
    QFETCH(bool, withDataBase);
    QFETCH(QString, input);
    QFETCH(QString, message);
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->FilenameEdit1->setText(input);
    window->FilenameEdit2->setText(withDataBase ? dataBase_ : dir_->filePath(QStringLiteral("none.sqlite")));
    ModalBoxWatcher watcher;
    watcher.Arm();
    QVERIFY(ClickAndWaitForRun(*window, window->Button1));
    QCOMPARE(watcher.seen, 1);
    QCOMPARE(watcher.objectName, QStringLiteral("messageBox"));
    QCOMPARE(watcher.title, QStringLiteral("Testexcelwindow"));
    QCOMPARE(watcher.text, message);
    QCOMPARE(watcher.buttons, 1);
    QVERIFY(reported_.isEmpty());
    QVERIFY(window->Button1->isEnabled());
}

// A PostgreSQL URI with its password, typed as the README shows it: the
// password is masked in the field, kept in the credential store, never in
// the file, and a later start connects with it again.
void TestExcelWindow::DataBasePasswordKeptInTheStore()
{
    PostgresTestServer postgres;
    try {
        postgres.Start({QStringLiteral("fsync=off")});
        postgres.CreateDatabase(QStringLiteral("usersdb"));
    } catch (const std::exception& error) {
        QFAIL(error.what());
    }
    const QString uri = postgres.Uri(QStringLiteral("usersdb"));
    const QString password = postgres.Password();
    const QString withoutPassword = QString(uri).remove(u':' + password);
    const QString masked = QString(uri).replace(password, QLatin1String(DataBasePasswordMask::Mask));
    {
        auto window = MakeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->FilenameEdit1->setText(Fixture(QStringLiteral("two-people.xlsx")));
        window->FilenameEdit2->setFocus();
        QTest::keyClicks(window->FilenameEdit2, uri);
        QCOMPARE(window->FilenameEdit2->text(), uri);  // readable while typed
        window->Button1->setFocus();
        QCOMPARE(window->FilenameEdit2->text(), masked);
        QVERIFY(ClickAndWaitForRun(*window, window->Button1));
        QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
        QCOMPARE(window->Memo2->Lines(), FirstRunNewLines);
        QVERIFY(window->close());
    }
    QVERIFY(!FileBytes(storagePath_).contains(password.toUtf8()));
    QCOMPARE(IniFile::Load(storagePath_).Value("TForm1", "FilenameEdit2_Text"), withoutPassword);
    QCOMPARE(IniFile::Load(storagePath_).Value("TForm1", "DataBasePassword_Kept"), QStringLiteral("1"));
    QCOMPARE(dataBasePasswords_->held, uri);
    {
        auto window = MakeWindow();
        window->show();
        QTRY_COMPARE(window->FilenameEdit2->text(), masked);
        QVERIFY(ClickAndWaitForRun(*window, window->Button1));
        QVERIFY2(reported_.isEmpty(), qPrintable(reported_.join(u'\n')));
        QCOMPARE(window->Memo1->Lines(), SecondRunUpdateLines);
        QVERIFY(window->close());
    }
    // The file now names another server: the kept password is not sent
    // there, and leaves the store with the next close.
    IniFile ini = IniFile::Load(storagePath_);
    const QString elsewhere = QStringLiteral("postgresql://velmora@db.example.org/usersdb");
    ini.SetValue("TForm1", "FilenameEdit2_Text", elsewhere);
    ini.Save(storagePath_);
    auto window = MakeWindow();
    QSignalSpy restored(window->FormStorage1, &FieldStorage::SecretsRestored);
    window->show();
    QVERIFY(restored.wait());
    QCOMPARE(window->FilenameEdit2->text(), elsewhere);
    QVERIFY(window->close());
    QVERIFY(!dataBasePasswords_->holds);
    QVERIFY(!IniFile::Load(storagePath_).HasKey("TForm1", "DataBasePassword_Kept"));
    QVERIFY(reported_.isEmpty());
}

// An SQLite file, or a URI whose password is in ~/.pgpass: the desktop's
// credential store is never asked, so a desktop without one shows no box.
void TestExcelWindow::WithoutADataBasePasswordTheStoreIsNeverAsked()
{
    dataBasePasswords_->mode = FakePasswordStore::Mode::Unavailable;
    for (const QString& dataBase : {dataBase_, QStringLiteral("postgresql://velmora@db.example.org/usersdb")}) {
        auto window = MakeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->FilenameEdit2->setText(dataBase);
        QVERIFY(window->close());
    }
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::qWait(50);
    QVERIFY(window->close());
    QCOMPARE(dataBasePasswords_->calls, QStringList());
    QVERIFY(reported_.isEmpty());

    // Once a password is typed, a store that is not there is reported.
    window = MakeWindow();
    window->show();
    window->FilenameEdit2->setText(QStringLiteral("postgresql://velmora:S3cret@db.example.org/usersdb"));
    QVERIFY(window->close());
    QCOMPARE(dataBasePasswords_->calls, QStringList{"write"});
    QCOMPARE(reported_.size(), 1);
    QVERIFY2(reported_.first().startsWith(QStringLiteral("The database password was not remembered")),
             qPrintable(reported_.first()));
    QVERIFY(!FileBytes(storagePath_).contains("S3cret"));
}

void TestExcelWindow::FieldsAndPlacementSurviveARestart()
{
    {
        auto window = MakeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(window->FilenameEdit1->text(), QString());
        window->FilenameEdit1->setText(QStringLiteral("\"/srv/staff list.xlsx\""));
        window->FilenameEdit2->setText(dataBase_ + QStringLiteral("  "));
        window->move(111, 99);
        window->resize(720, 480);
        QVERIFY(window->close());
    }
    const IniFile ini = IniFile::Load(storagePath_);
    QCOMPARE(ini.Value("TForm1", "Visible"), QStringLiteral("0"));
    QCOMPARE(ini.Value("TForm1", "NormPos"), QStringLiteral("111,99,831,579"));

    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->FilenameEdit1->text(), QStringLiteral("\"/srv/staff list.xlsx\""));
    QCOMPARE(window->FilenameEdit2->text(), dataBase_);
    QCOMPARE(window->pos(), QPoint(111, 99));
    QCOMPARE(window->size(), QSize(720, 480));
    QVERIFY(reported_.isEmpty());
}

void TestExcelWindow::OtherDotsPerInchOpensAtDesignedPlace()
{
    const int dpi = qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch());
    IniFile ini;
    ini.SetValue("TForm1", "PixelsPerInch", QString::number(dpi * 2));
    ini.SetValue("TForm1", "NormPos", QStringLiteral("10,10,500,400"));
    ini.SetValue("TForm1", "FilenameEdit2_Text", QStringLiteral("/srv/db.sqlite"));
    ini.Save(storagePath_);
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->pos(), QPoint(295, 145));
    QCOMPARE(window->size(), QSize(693, 443));
    QCOMPARE(window->FilenameEdit2->text(), QStringLiteral("/srv/db.sqlite"));
}

void TestExcelWindow::UnwritableStorageIsReportedAndWindowCloses()
{
    storagePath_ = dir_->filePath(QStringLiteral("missing-dir/VelmoraTesselExcel.INI"));
    auto window = MakeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(reported_.isEmpty());  // a missing file is a first start
    window->FilenameEdit2->setText(dataBase_);
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
    QCOMPARE(reported_.size(), 1);
    QVERIFY2(reported_.first().contains(storagePath_), qPrintable(reported_.first()));
    window.reset();  // no second attempt at destruction
    QCOMPARE(reported_.size(), 1);
}

QTEST_MAIN(TestExcelWindow)
#include "TestExcelWindow.moc"
