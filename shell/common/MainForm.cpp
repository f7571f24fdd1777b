/*
 * Shared base of the main windows: it owns one RunWorker, made in AttachRunControls, and routes
 * the Run, Preview and Undo buttons and the History window's undo to it, refusing any start while
 * IsRunInProgress. The worker's PhaseChanged and Finished signals drive the button captions and
 * enabled states and a timer that copies the worker's progress into the title. Field storage is
 * restored at the first show and stored at close or destruction; a close during a run is held in
 * closePending_ until OnRunFinished. StartRun, StartUndo and ShowProgress use worker_ without a
 * null check, so AttachRunControls must come first.
 */
#include "MainForm.h"

#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "FileFieldWidget.h"
#include "FormLook.h"
#include "HistoryWindow.h"
#include "JournalRetention.h"
#include "UndoRun.h"

#include <QCloseEvent>
#include <QPushButton>
#include <QTimer>

namespace {

const QString RunCaption = QStringLiteral("Run");
const QString CancelCaption = QStringLiteral("Cancel");
const QString ApplyingCaption = QStringLiteral("Applying...");
const QString CancelTip = QStringLiteral("Stops the run: nothing has been changed yet.");
const QString ApplyingTip =
    QStringLiteral("The run is changing the database and cannot be stopped; it ends in a few seconds.");
// Five title updates a second while a run goes on.
constexpr int ProgressIntervalMs = 200;

}  // namespace

MainForm::MainForm(const QString& caption, QPoint screenPosition, QSize clientSize, QWidget* parent)
    : QWidget(parent),
      caption_(caption),
      messages_(this),
      question_(this)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(caption);
    ApplyFormLook(*this);
    resize(clientSize);
    move(screenPosition);
    progressTimer_.setInterval(ProgressIntervalMs);
    connect(&progressTimer_, &QTimer::timeout, this, &MainForm::ShowProgress);
}

MainForm::~MainForm()
{
    // Cleared first, so no report made while the window is torn down asks this window for its
    // secrets.
    ErrorReporter::SetSecretProvider({});
    // A run still going (the window destroyed without closing) ends before
    // anything it writes to goes; it gets no answer from this window.
    delete worker_;
    worker_ = nullptr;
    // The controls still exist here: QWidget deletes its children later.
    if (storage_ && !storage_->IsStored())
        ErrorReporter::Guard([this] { storage_->Store(true); });
}

bool MainForm::IsRunInProgress() const
{
    return worker_ && worker_->IsRunning();
}

RunWorker::Phase MainForm::RunPhase() const
{
    return worker_ ? worker_->CurrentPhase() : RunWorker::Phase::Idle;
}

void MainForm::AttachStorage(FieldStorage* storage)
{
    storage_ = storage;
}

void MainForm::AttachRunControls(QPushButton* run, QPushButton* preview, QPushButton* undo, LogPaneWidget* memo1,
                                 LogPaneWidget* memo2)
{
    runButton_ = run;
    previewButton_ = preview;
    undoButton_ = undo;
    connect(undo, &QPushButton::clicked, this, [this] {
        ErrorReporter::Guard([this] { StartUndo(DataBaseText(), std::nullopt); });
    });
    // The window's own message and question boxes go to the worker, so a run's dialogs open over
    // this window.
    worker_ = new RunWorker(this, memo1, memo2, messages_, question_);
    connect(worker_, &RunWorker::PhaseChanged, this, &MainForm::OnPhaseChanged);
    connect(worker_, &RunWorker::Finished, this, &MainForm::OnRunFinished);
    connect(run, &QPushButton::clicked, this, [this] { OnRunButton(false); });
    connect(preview, &QPushButton::clicked, this, [this] { OnRunButton(true); });
}

void MainForm::OnRunButton(bool preview)
{
    // During a run the Run button is the Cancel button; no click starts a
    // second run.
    if (IsRunInProgress()) {
        // A Preview click during a run does nothing; only the Run button, then captioned Cancel,
        // asks to cancel.
        if (!preview)
            worker_->RequestCancel();
        return;
    }
    ErrorReporter::Guard([&] { StartRun(preview); });
}

void MainForm::Button1Click()
{
    StartRun(false);
}

void MainForm::PreviewButtonClick()
{
    StartRun(true);
}

void MainForm::UndoButtonClick()
{
    StartUndo(DataBaseText(), std::nullopt);
}

void MainForm::AttachHistoryButton(QPushButton* history)
{
    connect(history, &QPushButton::clicked, this, [this] { ErrorReporter::Guard([this] { HistoryButtonClick(); }); });
}

void MainForm::HistoryButtonClick()
{
    // Made once and kept: later clicks reopen the same window, which Open points at the DataBase
    // field's database as it stands now.
    if (!history_) {
        history_ = new HistoryWindow(
            caption_, [this](const QString& dataBase, qint64 runId) { StartUndo(dataBase, runId); }, this);
        // A window made during a run starts with undo refused, since OnPhaseChanged only reaches
        // it once it exists.
        history_->SetUndoAllowed(!IsRunInProgress());
    }
    history_->Open(DataBaseText());
    history_->show();
    history_->raise();
    history_->activateWindow();
}

void MainForm::StartUndo(const QString& dataBase, std::optional<qint64> runId)
{
    if (IsRunInProgress())
        return;
    // Read on the window's thread before the start; the lambda carries copies, so the fields may
    // change during the undo.
    const BlockLimit limit = RunLimit();
    const int journalDays = JournalDays();
    worker_->Start([dataBase, limit, journalDays, runId](RunContext& context) {
        // An undo is never a preview: WindowRunOptions gets false.
        UndoRun(context.Memo1, context.Memo2, context.Messages, WindowRunOptions(context, false, limit, journalDays))
            .Execute(dataBase, runId);
    });
}

void MainForm::StartRun(bool preview)
{
    // Nothing is read or started while a run goes on.
    if (IsRunInProgress())
        return;
    worker_->Start(RunWithFields(preview));
}

void MainForm::AttachDataBaseField(FileFieldWidget* field)
{
    field->SetAfterDialog([this](FileFieldWidget& sender, QString& name, bool& action) {
        FilenameEdit2AfterDialog(sender, name, action);
    });
}

void MainForm::FilenameEdit2AfterDialog(FileFieldWidget& Sender, QString& Name, bool& Action)
{
    Q_UNUSED(Sender);
    Q_UNUSED(Action);
    // Only the quotes go: "/tmp/a.db" in quotes becomes /tmp/a.db.
    Name.remove(u'"');
}

void MainForm::ProvideSecrets(std::function<QStringList()> secrets)
{
    ErrorReporter::SetSecretProvider(std::move(secrets));
}

RunOptions MainForm::WindowRunOptions(RunContext& context, bool preview, const BlockLimit& limit, int journalDays)
{
    RunOptions options;
    options.Preview = preview;
    options.Limit = limit;
    options.Question = &context.Question;
    options.Progress = &context.Progress;
    options.JournalDays = journalDays;
    return options;
}

void MainForm::OnPhaseChanged(RunWorker::Phase phase)
{
    // Idle only stops the progress and resets the title; the buttons come back in OnRunFinished.
    switch (phase) {
    case RunWorker::Phase::Reading:
        runButton_->setText(CancelCaption);
        runButton_->setToolTip(CancelTip);
        runButton_->setEnabled(true);
        previewButton_->setEnabled(false);
        undoButton_->setEnabled(false);
        if (history_)
            history_->SetUndoAllowed(false);
        progressTimer_.start();
        break;
    case RunWorker::Phase::Applying:
        runButton_->setText(ApplyingCaption);
        runButton_->setToolTip(ApplyingTip);
        // Disabled so no click asks to cancel a run that is already changing the database.
        runButton_->setEnabled(false);
        break;
    case RunWorker::Phase::Idle:
        progressTimer_.stop();
        // Drops the progress suffix ShowProgress left in the title.
        setWindowTitle(caption_);
        break;
    }
}

void MainForm::OnRunFinished()
{
    runButton_->setText(RunCaption);
    runButton_->setToolTip(QString());
    runButton_->setEnabled(true);
    previewButton_->setEnabled(true);
    undoButton_->setEnabled(true);
    setWindowTitle(caption_);
    // The run or undo just made shows in the journal's window.
    if (history_) {
        history_->SetUndoAllowed(true);
        if (history_->isVisible())
            history_->Reload();
    }
    if (closePending_) {
        closePending_ = false;
        // Queued rather than called: the close runs after this slot returns, when closeEvent finds
        // no run in progress and stores the fields.
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void MainForm::ShowProgress()
{
    const QString progress = worker_->ProgressText();
    // Caption "Import" with progress "1200 rows" gives "Import - 1200 rows"; empty progress leaves
    // the bare caption.
    setWindowTitle(progress.isEmpty() ? caption_ : caption_ + QStringLiteral(" - ") + progress);
}

void MainForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // restoreTried_ keeps a hide and a later show from restoring the fields over the operator's
    // edits.
    if (storage_ && !restoreTried_) {
        restoreTried_ = true;
        ErrorReporter::Guard([this] { storage_->Restore(); });
    }
}

void MainForm::closeEvent(QCloseEvent* event)
{
    // A run that reads is stopped; one that applies is waited for. The
    // window closes when it has ended, and stores its fields then.
    if (IsRunInProgress()) {
        worker_->RequestCancel();
        closePending_ = true;
        // Ignored so the window stays open; OnRunFinished closes it again once the run ends.
        event->ignore();
        return;
    }
    if (storage_)
        ErrorReporter::Guard([this] { storage_->Store(false); });
    event->accept();
}
