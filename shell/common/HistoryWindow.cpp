/*
 * A separate top-level window that shows a database's journal: its runs in one table and the
 * changes of the selected run in another. Open reads the runs through runsLoader_ and gets back a
 * closure that fills the runs model, keeps the earlier selection and updates the Undo button.
 * Changing the current run, or pausing after typing in the filter, asks the changes model to show
 * that run's changes filtered by the text. The Undo button is enabled only when undo is allowed
 * and the selected run has not been undone. Clicking it hands the shown database and the run id to
 * the undo callback.
 */
#include "HistoryWindow.h"

#include "ErrorReporter.h"
#include "JournalChangesModel.h"
#include "JournalRunsModel.h"
#include "RunHistory.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include <memory>

namespace {

constexpr QSize WindowSize(960, 600);
constexpr int LoginColumnWidth = 140;
constexpr int ColumnsColumnWidth = 520;
constexpr int RowPadding = 6;

// Produces read-only tables that select one whole row at a time, with no row numbers and with the
// last column filling the leftover width.
QTableView* MakeTable(QWidget* parent, const QString& name, QAbstractItemModel* model)
{
    auto* view = new QTableView(parent);
    view->setObjectName(name);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    // Rows of one line's height need no measuring of rows not shown.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Each row is one font line plus RowPadding (6) pixels high.
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + RowPadding);
    view->horizontalHeader()->setStretchLastSection(true);
    return view;
}

}  // namespace

// The Qt::Window flag makes this a window of its own above its parent, not a child drawn inside
// it. The controls must exist before they are laid out and connected.
HistoryWindow::HistoryWindow(const QString& caption, UndoRequest undo, QWidget* parent)
    : QWidget(parent, Qt::Window),
      undo_(std::move(undo))
{
    setObjectName(QStringLiteral("HistoryWindow"));
    setWindowTitle(caption + QStringLiteral(" - History"));
    resize(WindowSize);
    MakeControls();
    LayOutControls();
    ConnectControls();
}

void HistoryWindow::MakeControls()
{
    Runs = new JournalRunsModel(this);
    Changes = new JournalChangesModel(this);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    StatusLabel->setWordWrap(true);
    StatusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The status line stays hidden until a failure is shown, and the next successful load hides it
    // again.
    StatusLabel->hide();
    RunsView = MakeTable(this, QStringLiteral("RunsView"), Runs);
    FilterEdit = new QLineEdit(this);
    FilterEdit->setObjectName(QStringLiteral("FilterEdit"));
    FilterEdit->setPlaceholderText(QStringLiteral("Login or name"));
    FilterEdit->setClearButtonEnabled(true);
    ChangesView = MakeTable(this, QStringLiteral("ChangesView"), Changes);
    ChangesView->setColumnWidth(JournalChangesModel::LoginColumn, LoginColumnWidth);
    ChangesView->setColumnWidth(JournalChangesModel::ColumnsColumn, ColumnsColumnWidth);
    UndoRunButton = new QPushButton(QStringLiteral("&Undo this run\u2026"), this);
    UndoRunButton->setObjectName(QStringLiteral("UndoRunButton"));
    UndoRunButton->setEnabled(false);
}

// The runs above, the filter and the selected run's changes below, the
// undo at the foot.
void HistoryWindow::LayOutControls()
{
    auto* filterLabel = new QLabel(QStringLiteral("&Filter:"), this);
    filterLabel->setBuddy(FilterEdit);
    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(FilterEdit);
    auto* changesPart = new QWidget(this);
    auto* changesLayout = new QVBoxLayout(changesPart);
    changesLayout->setContentsMargins(0, 0, 0, 0);
    changesLayout->addLayout(filterRow);
    changesLayout->addWidget(ChangesView);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(RunsView);
    splitter->addWidget(changesPart);
    // Only the changes part gets a stretch factor, so resizing favours it over the runs table.
    splitter->setStretchFactor(1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(UndoRunButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StatusLabel);
    layout->addWidget(splitter);
    layout->addLayout(buttons);
}

void HistoryWindow::ConnectControls()
{
    // Each keystroke restarts the single-shot timer, so the changes are read again only 250 ms
    // after the last one.
    filterTimer_.setSingleShot(true);
    filterTimer_.setInterval(FilterDelayMs);
    // ShowSelectedRun stops the timer itself, so a selection change made during the wait also
    // applies the filter text, and the timer does not read the changes a second time.
    connect(&filterTimer_, &QTimer::timeout, this, &HistoryWindow::ShowSelectedRun);
    // Typing waits for a pause: each filter reads the run anew.
    connect(FilterEdit, &QLineEdit::textChanged, this, [this] { filterTimer_.start(); });
    connect(RunsView->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        ShowSelectedRun();
        UpdateUndoButton();
    });
    connect(Changes, &JournalChangesModel::LoadFailed, this, &HistoryWindow::ShowFailure);
    connect(UndoRunButton, &QPushButton::clicked, this, [this] {
        // The run goes out with dataBase_, the database whose runs are listed, and only when a run
        // is selected.
        if (const std::optional<qint64> run = SelectedRun())
            undo_(dataBase_, *run);
    });
}

void HistoryWindow::Open(const QString& dataBase)
{
    dataBase_ = dataBase;
    // The selected run is kept by id rather than by row, because newer runs can shift the rows.
    const std::optional<qint64> selected = SelectedRun();
    runsLoader_.Start(
        [this, dataBase, selected]() -> JournalLoader::Delivery {
            // Runs at most RunsShown (1000) runs. Only the returned closure touches the widgets
            // and models.
            auto runs = std::make_shared<std::vector<JournalRun>>(RunHistory(dataBase).Runs(RunsShown));
            return [this, runs, selected] {
                StatusLabel->clear();
                StatusLabel->hide();
                Runs->SetRuns(std::move(*runs));
                // A journal keeps a bounded number of runs: measuring them
                // all is cheap, and every column reads whole.
                RunsView->resizeColumnsToContents();
                // The run selected stays selected (an undo marks it undone);
                // else the newest.
                const int row = selected ? Runs->RowOf(*selected) : -1;
                // With no runs, ShowSelectedRun is called directly, so the changes table is
                // emptied for "no run".
                if (Runs->rowCount() > 0)
                    RunsView->setCurrentIndex(Runs->index(row >= 0 ? row : 0, 0));
                else
                    ShowSelectedRun();
                UpdateUndoButton();
                emit RunsShownNow();
            };
        },
        [this](const QString& text) {
            // After a failed read, both tables are emptied. Showing no run leaves the changes
            // model with nothing to fetch.
            Runs->SetRuns({});
            Changes->Show(dataBase_, std::nullopt, QString());
            ShowFailure(text);
            UpdateUndoButton();
            emit RunsShownNow();
        });
}

void HistoryWindow::SetUndoAllowed(bool allowed)
{
    undoAllowed_ = allowed;
    UpdateUndoButton();
}

std::optional<qint64> HistoryWindow::SelectedRun() const
{
    const QModelIndex current = RunsView->selectionModel()->currentIndex();
    // The row check keeps a current index that is now past the model's rows from being read.
    if (!current.isValid() || current.row() >= Runs->rowCount())
        return std::nullopt;
    return Runs->RunAt(current.row()).Id;
}

void HistoryWindow::SelectRun(qint64 id)
{
    // A negative row means the id is not among the runs shown, and the selection then stays as it
    // is.
    const int row = Runs->RowOf(id);
    if (row >= 0)
        RunsView->setCurrentIndex(Runs->index(row, 0));
}

void HistoryWindow::ShowSelectedRun()
{
    filterTimer_.stop();
    const std::optional<qint64> run = SelectedRun();
    Changes->Show(dataBase_, run, FilterEdit->text());
}

void HistoryWindow::ShowFailure(const QString& text)
{
    StatusLabel->setText(ErrorReporter::MaskSecrets(text));
    StatusLabel->show();
}

void HistoryWindow::UpdateUndoButton()
{
    const QModelIndex current = RunsView->selectionModel()->currentIndex();
    // The button needs a valid current row whose run has no UndoneBy, and needs undo to be
    // allowed.
    const bool undoable = current.isValid() && current.row() < Runs->rowCount() && !Runs->RunAt(current.row()).UndoneBy;
    UndoRunButton->setEnabled(undoAllowed_ && undoable);
}
