// The shared pieces of both windows: log panes, file fields, the message box,
// the error reporter and the program title.

#include "ErrorReporter.h"
#include "FileFieldWidget.h"
#include "LogPaneWidget.h"
#include "MessageBoxNotifier.h"
#include "ProgramStart.h"
#include "ShellTestSupport.h"
#include "VelmoraError.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <optional>
#include <stdexcept>

class TestShellWidgets : public QObject {
    Q_OBJECT
private slots:
    void cleanup();

    void PaneAppendsLines_data();
    void PaneAppendsLines();
    void PaneKeepsOperatorSelectionAndShowsNewestLine();
    void PaneLook();

    void BrowseTakesChosenFile();
    void BrowseCancelKeepsText();
    void AfterDialogMayChangeNameAndAction();
    void DialogStartsAtCurrentFile();
    void NameFilter_data();
    void NameFilter();

    void ProgramTitle_data();
    void ProgramTitle();
    void StorageFileName_data();
    void StorageFileName();

    void MessageBoxHasTitleTextAndOneButton();
    void GuardReportsErrorsAndGoesOn_data();
    void GuardReportsErrorsAndGoesOn();
    void ErrorBoxShowsTextWithoutSecrets();
    void ExceptionLeavingAnEventHandlerIsReported();
};

void TestShellWidgets::cleanup()
{
    ErrorReporter::SetHandler({});
    ErrorReporter::SetSecretProvider({});
}

void TestShellWidgets::PaneAppendsLines_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("appended");
    QTest::addColumn<QString>("expected");
    // Each appended line ends with a line break, as in a memo.
    QTest::newRow("empty pane") << QString() << QStringList{"a", "b"} << "a\nb\n";
    QTest::newRow("after typed text without line break") << "typed" << QStringList{"a"} << "typed\na\n";
    QTest::newRow("after typed line break") << "typed\n" << QStringList{"a", "b"} << "typed\na\nb\n";
    QTest::newRow("typed blank line kept") << "typed\n\n" << QStringList{"a"} << "typed\n\na\n";
    QTest::newRow("empty line appended") << QString() << QStringList{"", "b"} << "\nb\n";
    QTest::newRow("long line not wrapped")
        << QString() << QStringList{QString(500, u'x')} << QString(500, u'x') + u'\n';
}

void TestShellWidgets::PaneAppendsLines()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, appended);
    QFETCH(QString, expected);
    LogPaneWidget pane;
    pane.resize(200, 100);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QTest::keyClicks(&pane, typed.section(u'\n', 0, 0));
    for (int i = 1; i < typed.count(u'\n') + 1; ++i) {
        QTest::keyClick(&pane, Qt::Key_Return);
        QTest::keyClicks(&pane, typed.section(u'\n', i, i));
    }
    QCOMPARE(pane.toPlainText(), typed);
    for (const QString& line : appended)
        pane.AppendLine(line);
    QCOMPARE(pane.toPlainText(), expected);
}

void TestShellWidgets::PaneKeepsOperatorSelectionAndShowsNewestLine()
{
    LogPaneWidget pane;
    pane.resize(200, 100);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    pane.AppendLine(QStringLiteral("first"));
    QTextCursor selection = pane.textCursor();
    selection.setPosition(0);
    selection.setPosition(3, QTextCursor::KeepAnchor);
    pane.setTextCursor(selection);
    for (int i = 0; i < 100; ++i)
        pane.AppendLine(QStringLiteral("line %1").arg(i));
    QCOMPARE(pane.textCursor().selectedText(), QStringLiteral("fir"));
    QVERIFY(pane.verticalScrollBar()->maximum() > 0);
    QCOMPARE(pane.verticalScrollBar()->value(), pane.verticalScrollBar()->maximum());
    QCOMPARE(pane.Lines().size(), 101);
    QCOMPARE(pane.Lines().last(), QStringLiteral("line 99"));
}

void TestShellWidgets::PaneLook()
{
    LogPaneWidget pane;
    QCOMPARE(pane.lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(pane.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(pane.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(!pane.isReadOnly());
}

void TestShellWidgets::BrowseTakesChosenFile()
{
    FileFieldWidget field(QStringLiteral("All files (*.*)|*.*"));
    field.setText(QStringLiteral("old"));
    QString seenTitle;
    QString seenFilter;
    field.SetOpenDialog([&](QWidget*, const QString& title, const QString&, const QString& filter) {
        seenTitle = title;
        seenFilter = filter;
        return std::optional<QString>(QStringLiteral("/srv/db/users.sqlite"));
    });
    field.resize(300, 21);
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    QTest::mouseClick(field.BrowseButton(), Qt::LeftButton);
    QCOMPARE(field.text(), QStringLiteral("/srv/db/users.sqlite"));
    QCOMPARE(seenTitle, QStringLiteral("Список"));
    QCOMPARE(seenFilter, QStringLiteral("All files (*.*)|*.*"));
    // The button sits at the right end of the edit.
    QCOMPARE(field.BrowseButton()->geometry().right(), field.width() - 1);
    QCOMPARE(field.BrowseButton()->focusPolicy(), Qt::NoFocus);
}

void TestShellWidgets::BrowseCancelKeepsText()
{
    FileFieldWidget field(QStringLiteral("All files (*.*)|*.*"));
    field.setText(QStringLiteral("/kept/path"));
    QString afterName;
    bool afterAction = true;
    field.SetOpenDialog(
        [](QWidget*, const QString&, const QString&, const QString&) { return std::optional<QString>(); });
    field.SetAfterDialog([&](FileFieldWidget&, QString& name, bool& action) {
        afterName = name;
        afterAction = action;
    });
    field.Browse();
    QCOMPARE(field.text(), QStringLiteral("/kept/path"));
    QCOMPARE(afterName, QStringLiteral("/kept/path"));
    QVERIFY(!afterAction);
}

void TestShellWidgets::AfterDialogMayChangeNameAndAction()
{
    FileFieldWidget field(QStringLiteral("All files (*.*)|*.*"));
    field.SetOpenDialog([](QWidget*, const QString&, const QString&, const QString&) {
        return std::optional<QString>(QStringLiteral("/a/b.db"));
    });
    field.SetAfterDialog([](FileFieldWidget&, QString& name, bool&) { name += QStringLiteral(".x"); });
    field.Browse();
    QCOMPARE(field.text(), QStringLiteral("/a/b.db.x"));

    field.SetAfterDialog([](FileFieldWidget&, QString&, bool& action) { action = false; });
    field.setText(QStringLiteral("unchanged"));
    field.Browse();
    QCOMPARE(field.text(), QStringLiteral("unchanged"));
}

void TestShellWidgets::DialogStartsAtCurrentFile()
{
    QTemporaryDir dir;
    FileFieldWidget field(QStringLiteral("All files (*.*)|*.*"));
    QString start;
    field.SetOpenDialog([&](QWidget*, const QString&, const QString& startPath, const QString&) {
        start = startPath;
        return std::optional<QString>(dir.filePath(QStringLiteral("chosen.db")));
    });

    // A file (existing or not) in an existing directory: that file.
    field.setText(dir.filePath(QStringLiteral("missing.db")));
    field.Browse();
    QCOMPARE(start, dir.filePath(QStringLiteral("missing.db")));

    // A directory that does not exist: where the last chosen file was.
    field.setText(QStringLiteral("/no/such/dir/x.db"));
    field.Browse();
    QCOMPARE(start, QDir(dir.path()).absolutePath());

    // Nothing chosen yet and an empty text: the dialog's own default.
    FileFieldWidget fresh(QStringLiteral("All files (*.*)|*.*"));
    QCOMPARE(fresh.DialogStartPath(), QString());
}

void TestShellWidgets::NameFilter_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("qtFilter");
    QTest::newRow("all files") << "All files (*.*)|*.*"
                               << "All files (*.*) (*)";
    QTest::newRow("russian") << "Все файлы (*.*)|*.*"
                             << "Все файлы (*.*) (*)";
    QTest::newRow("two filters") << "Workbooks|*.xlsx;*.xls|All files (*.*)|*.*"
                                 << "Workbooks (*.xlsx *.xls);;All files (*.*) (*)";
}

void TestShellWidgets::NameFilter()
{
    QFETCH(QString, filter);
    QFETCH(QString, qtFilter);
    QCOMPARE(FileFieldWidget::ToQtNameFilter(filter), qtFilter);
}

void TestShellWidgets::ProgramTitle_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("title");
    QTest::newRow("directory program") << "VelmoraTesselAD"
                                       << "Velmoratesselad";
    QTest::newRow("spreadsheet program") << "VelmoraTesselExcel"
                                         << "Velmoratesselexcel";
    QTest::newRow("up to the first dot") << "VelmoraTesselAD.old.exe"
                                         << "Velmoratesselad";
    QTest::newRow("one character") << "V"
                                   << "V";
}

void TestShellWidgets::ProgramTitle()
{
    QFETCH(QString, executable);
    QFETCH(QString, title);
    QCOMPARE(::ProgramTitle(executable), title);
}

void TestShellWidgets::StorageFileName_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("storage");
    QTest::newRow("no extension") << "VelmoraTesselAD"
                                  << "VelmoraTesselAD.INI";
    QTest::newRow("extension replaced") << "VelmoraTesselExcel.exe"
                                        << "VelmoraTesselExcel.INI";
    QTest::newRow("last extension only") << "a.b.c"
                                         << "a.b.INI";
}

void TestShellWidgets::StorageFileName()
{
    QFETCH(QString, executable);
    QFETCH(QString, storage);
    QCOMPARE(FieldStorageFileName(executable), storage);
}

void TestShellWidgets::MessageBoxHasTitleTextAndOneButton()
{
    MessageBoxNotifier notifier(nullptr);
    ModalBoxWatcher watcher;
    watcher.Arm();
    notifier.ShowMessage(QStringLiteral("Not found DataBase. Please select DataBase."));
    QVERIFY(watcher.seen);
    QCOMPARE(watcher.title, QStringLiteral("Testshellwidgets"));
    QCOMPARE(watcher.text, QStringLiteral("Not found DataBase. Please select DataBase."));
    QCOMPARE(watcher.buttons, 1);
}

void TestShellWidgets::GuardReportsErrorsAndGoesOn_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("VelmoraError") << 0 << "Cannot open /x: gone";
    QTest::newRow("std::exception") << 1 << "bad thing";
    QTest::newRow("unknown") << 2 << "An unknown error occurred.";
}

void TestShellWidgets::GuardReportsErrorsAndGoesOn()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QStringList reported;
    ErrorReporter::SetHandler([&](const QString& shown) { reported << shown; });
    const bool ok = ErrorReporter::Guard([&] {
        if (kind == 0)
            throw VelmoraError(text);
        if (kind == 1)
            throw std::runtime_error(text.toStdString());
        throw 42;
    });
    QVERIFY(!ok);
    QCOMPARE(reported, QStringList{text});
    QVERIFY(ErrorReporter::Guard([] {}));
    QCOMPARE(reported.size(), 1);
}

void TestShellWidgets::ErrorBoxShowsTextWithoutSecrets()
{
    ErrorReporter::SetSecretProvider([] { return QStringList{QStringLiteral("s3cret!"), QString()}; });
    ModalBoxWatcher watcher;
    watcher.Arm();
    ErrorReporter::Guard([] { throw VelmoraError(QStringLiteral("Bind as admin with s3cret! refused")); });
    QVERIFY(watcher.seen);
    QCOMPARE(watcher.title, QStringLiteral("Testshellwidgets"));
    QCOMPARE(watcher.text, QStringLiteral("Bind as admin with **** refused"));
    QCOMPARE(watcher.buttons, 1);
}

void TestShellWidgets::ExceptionLeavingAnEventHandlerIsReported()
{
    // The application object of the test is a plain QApplication; the
    // programs' own one is built here the same way.
    class ThrowingWidget : public QWidget {
    protected:
        void mousePressEvent(QMouseEvent*) override { throw VelmoraError(QStringLiteral("from a click")); }
    };
    QStringList reported;
    ErrorReporter::SetHandler([&](const QString& shown) { reported << shown; });
    auto* app = static_cast<VelmoraApplication*>(qApp);
    ThrowingWidget widget;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    app->notify(&widget, &press);
    QCOMPARE(reported, QStringList{QStringLiteral("from a click")});
}

int main(int argc, char* argv[])
{
    VelmoraApplication app(argc, argv);
    TestShellWidgets test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestShellWidgets.moc"
