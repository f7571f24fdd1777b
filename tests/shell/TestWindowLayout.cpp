// What a person sees of each window under the fonts this system has (on
// Debian, DejaVu stands in for MS Sans Serif): every designed control at its
// place, every caption whole inside its control, no two controls covering
// each other, and the preview's frame lines whole inside the panes that show
// them. One source for both windows; each window's build of it (the two
// windows are both TForm1) takes the rows of VELMORA_WINDOW.

#include "AccountSynchroniser.h"
#include "ApplyRun.h"
#include "ProgramVersion.h"
#include "ShellTestSupport.h"
#include "SourceRecords.h"
#include "TForm1.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString ThisWindow = QStringLiteral(VELMORA_WINDOW);
const QString Ad = QStringLiteral("VelmoraTesselAD");
const QString Excel = QStringLiteral("VelmoraTesselExcel");

// The design of both windows. An empty size: sized to its text. For an
// edit, the text is the caption of the label above it.
struct DesignedControl {
    QString window;
    QString name;
    QString className;
    QString text;
    QRect geometry;
};

const QList<DesignedControl>& Design()
{
    static const QList<DesignedControl> design{
        {Ad, "SrvIP", "QLineEdit", "Server IP (Domain IP):", QRect(0, 16, 225, 21)},
        {Ad, "BaseDN", "QLineEdit", "Base DN (example: DC=domain,DC=local):", QRect(0, 56, 225, 21)},
        {Ad, "Login", "QLineEdit", "Login (example: administrator@domain.local):", QRect(296, 16, 209, 21)},
        {Ad, "Password", "QLineEdit", "Password:", QRect(296, 56, 209, 21)},
        {Ad, "Button1", "QPushButton", "Run", QRect(528, 48, 129, 33)},
        {Ad, "Label1", "QLabel", VersionCaption(), QRect(620, 0, 44, 13)},
        {Ad, "Label2", "QLabel", "DataBase:", QRect(0, 88, 0, 0)},
        {Ad, "FilenameEdit2", "FileFieldWidget", "", QRect(0, 104, 657, 21)},
        {Ad, "Label4", "QLabel", "Processing:", QRect(0, 128, 0, 0)},
        {Ad, "Memo1", "LogPaneWidget", "", QRect(0, 144, 337, 345)},
        {Ad, "Label3", "QLabel", "New:", QRect(344, 128, 0, 0)},
        {Ad, "Memo2", "LogPaneWidget", "", QRect(344, 144, 321, 345)},
        {Excel, "Label1", "QLabel", "Input:", QRect(0, 0, 0, 0)},
        {Excel, "FilenameEdit1", "FileFieldWidget", "", QRect(0, 16, 577, 21)},
        {Excel, "Label2", "QLabel", "DataBase:", QRect(0, 40, 0, 0)},
        {Excel, "FilenameEdit2", "FileFieldWidget", "", QRect(0, 56, 577, 21)},
        {Excel, "Button1", "QPushButton", "Run", QRect(592, 40, 75, 33)},
        {Excel, "Label4", "QLabel", "Processing:", QRect(0, 80, 0, 0)},
        {Excel, "Memo1", "LogPaneWidget", "", QRect(0, 96, 361, 345)},
        {Excel, "Label3", "QLabel", "New:", QRect(368, 80, 0, 0)},
        {Excel, "Memo2", "LogPaneWidget", "", QRect(368, 96, 321, 345)},
    };
    return design;
}

// The text a control shows, as drawn (the mnemonic's & is not drawn).
QString ShownText(const QWidget& control)
{
    if (const auto* label = qobject_cast<const QLabel*>(&control))
        return label->text();
    if (const auto* button = qobject_cast<const QPushButton*>(&control))
        return QString(button->text()).remove(u'&');
    return {};
}

// The room a control's caption has: a label's contents, a button's face
// within its frame.
QSize CaptionRoom(const QWidget& control)
{
    if (qobject_cast<const QPushButton*>(&control)) {
        const int margin = control.style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &control);
        return control.size() - QSize(2 * margin, 0);
    }
    return control.contentsRect().size();
}

// The window's own controls: what is laid out on its face.
QList<QWidget*> Controls(QWidget& window)
{
    QList<QWidget*> controls;
    for (QWidget* child : window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!child->isWindow() && child->isVisibleTo(&window))
            controls << child;
    }
    return controls;
}

}  // namespace

class TestWindowLayout : public QObject {
    Q_OBJECT
private slots:
    void init();
    void DesignedControls_data();
    void DesignedControls();
    void CaptionsFitTheirControls();
    void NoTwoControlsOverlap();
    void PreviewFrameLinesFitTheirPanes();

private:
    std::unique_ptr<TForm1> MakeWindow();

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<FakePasswordStore> passwords_;
};

void TestWindowLayout::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    passwords_ = std::make_unique<FakePasswordStore>();
}

std::unique_ptr<TForm1> TestWindowLayout::MakeWindow()
{
    TForm1::Setup setup;
    setup.storagePath = dir_->filePath(ThisWindow + QStringLiteral(".INI"));
    setup.dataBasePasswordStore = passwords_.get();
#ifdef VELMORA_WINDOW_HAS_PASSWORD
    setup.passwordStore = passwords_.get();
#endif
    auto window = std::make_unique<TForm1>(setup);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    return window;
}

void TestWindowLayout::DesignedControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    for (const DesignedControl& control : Design()) {
        if (control.window == ThisWindow)
            QTest::newRow(qPrintable(control.name))
                << control.name << control.className << control.text << control.geometry;
    }
}

void TestWindowLayout::DesignedControls()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    auto window = MakeWindow();
    QVERIFY(window);
    VerifyDesignedControl(*window, name, className, text, geometry);
}

// Whatever font stands in for the designed one: a caption cut off, or
// running out of the window, is a caption nobody can read.
void TestWindowLayout::CaptionsFitTheirControls()
{
    auto window = MakeWindow();
    QVERIFY(window);
    int captions = 0;
    for (QWidget* control : Controls(*window)) {
        const QString text = ShownText(*control);
        if (text.isEmpty())
            continue;
        ++captions;
        const QFontMetrics metrics(control->font());
        const QSize room = CaptionRoom(*control);
        const QString where = QStringLiteral("%1 \"%2\" (font %3): %4 x %5 px in %6 x %7")
                                  .arg(control->objectName(), text, QFontInfo(control->font()).family())
                                  .arg(metrics.horizontalAdvance(text))
                                  .arg(metrics.height())
                                  .arg(room.width())
                                  .arg(room.height());
        QVERIFY2(metrics.horizontalAdvance(text) <= room.width(), qPrintable(where));
        QVERIFY2(metrics.ascent() + metrics.descent() <= room.height(), qPrintable(where));
        QVERIFY2(window->rect().contains(control->geometry()), qPrintable(where));
    }
    QVERIFY(captions >= 4);
}

void TestWindowLayout::NoTwoControlsOverlap()
{
    auto window = MakeWindow();
    QVERIFY(window);
    const QList<QWidget*> controls = Controls(*window);
    QVERIFY(controls.size() >= 9);
    for (qsizetype i = 0; i < controls.size(); ++i) {
        for (qsizetype j = i + 1; j < controls.size(); ++j) {
            QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                     qPrintable(QStringLiteral("%1 %2 covers %3 %4")
                                    .arg(controls[i]->objectName(), QVariant(controls[i]->geometry()).toString(),
                                         controls[j]->objectName(), QVariant(controls[j]->geometry()).toString())));
        }
    }
}

// The preview frames its lines with lines of its own; on a source of a few
// people against a database of 12,000 accounts each of them shows whole in
// the pane it is written to, without scrolling sideways.
void TestWindowLayout::PreviewFrameLinesFitTheirPanes()
{
    auto window = MakeWindow();
    QVERIFY(window);
    const QString path = dir_->filePath(QStringLiteral("users.sqlite"));
    CreateSqliteUserDatabase(path);
    ExecuteSqlite(path, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
                                       "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) "
                                       "SELECT 'ACTIVE', 'user' || i, 'OFFLINE', 'P' || i, 'yes' FROM n;"));
    SourceRecords records;
    for (const char* login : {"alee", "bstone", "user7"}) {
        RecUser user;
        user.Login = QString::fromLatin1(login);
        user.FullName = QStringLiteral("Some One");
        user.Department = QStringLiteral("Sales");
        user.AccountState = QStringLiteral("ACTIVE");
        records.Append(user, QString());
    }
    records.CountSkipped();

    CapturingLogPane memo1;
    CapturingLogPane memo2;
    CapturingMessages messages;
    AccountSynchroniser synchroniser(SynchroniserPolicy::Spreadsheet);
    RunOptions options;
    options.Preview = true;
    ApplyRun run(synchroniser, memo1, memo2, options);
    run.Begin();
    QVERIFY(run.OpenDatabase(path, messages));
    const RunResult result = run.Apply(records, {});
    QVERIFY(result.Counts.NewlyBlocked >= 10000);

    const QString frame = QStringLiteral("----- PREVIEW");
    for (const auto& [pane, lines] : {std::pair{window->findChild<QPlainTextEdit*>("Memo1"), memo1.lines},
                                      std::pair{window->findChild<QPlainTextEdit*>("Memo2"), memo2.lines}}) {
        QVERIFY(pane);
        const int room = pane->viewport()->width() - 2 * int(pane->document()->documentMargin());
        const QFontMetrics metrics(pane->font());
        int framed = 0;
        for (const QString& line : lines) {
            if (!line.startsWith(frame))
                continue;
            ++framed;
            QVERIFY2(metrics.horizontalAdvance(line) <= room,
                     qPrintable(QStringLiteral("%1: \"%2\" is %3 px in %4 px")
                                    .arg(pane->objectName(), line)
                                    .arg(metrics.horizontalAdvance(line))
                                    .arg(room)));
        }
        QVERIFY(framed >= 2);
    }
}

QTEST_MAIN(TestWindowLayout)
#include "TestWindowLayout.moc"
