#pragma once

#include "JournalRetention.h"
#include "MessageBoxNotifier.h"
#include "RunWorker.h"

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class FieldStorage;
class FileFieldWidget;
class HistoryWindow;
class LogPaneWidget;
class QPushButton;

// What both main windows share: the designed look and place, the field
// storage at show, close and destroy, the DataBase field's dialog, the
// secrets no error box may show, and one run at a time on a thread of its
// own behind the Run and Preview buttons. Each window adds its designed
// fields and the run it starts from them.
//
// While a run reads its source, Run turns into Cancel; once it changes the
// database it cannot be stopped and the button says so. Closing the window
// during a run cancels it when it can, and closes the window when it ends.
class MainForm : public QWidget {
    Q_OBJECT
public:
    ~MainForm() override;

    bool IsRunInProgress() const;
    RunWorker::Phase RunPhase() const;

    // One import run with the fields as they stand.
    void Button1Click();
    // The same run read and planned only: the panes show what it would do.
    void PreviewButtonClick();
    // The last run of the database taken back: the panes show what the undo
    // would restore and leave, the operator confirms, the run's thread undoes.
    void UndoButtonClick();
    // The journal's window over this one, reading the DataBase field's
    // database; its "Undo this run..." undoes as UndoButtonClick does.
    void HistoryButtonClick();
    HistoryWindow* History() const { return history_; }
    // A file chosen for the DataBase field comes without quotes.
    void FilenameEdit2AfterDialog(FileFieldWidget& Sender, QString& Name, bool& Action);

protected:
    // clientSize: the designed outer size less a classic window frame.
    MainForm(const QString& caption, QPoint screenPosition, QSize clientSize, QWidget* parent = nullptr);

    void AttachStorage(FieldStorage* storage);
    // The Run button (Cancel during a run), the Preview button and the
    // panes the runs write to.
    void AttachRunControls(QPushButton* run, QPushButton* preview, QPushButton* undo, LogPaneWidget* memo1,
                           LogPaneWidget* memo2);
    // The DataBase field: its dialog's answer goes through
    // FilenameEdit2AfterDialog.
    void AttachDataBaseField(FileFieldWidget* field);
    // The History button, beside Undo.
    void AttachHistoryButton(QPushButton* history);
    // The texts no error box may show, asked at each report while the
    // window exists.
    void ProvideSecrets(std::function<QStringList()> secrets);
    // The window's run with its fields read now (the operator may edit them
    // during the run): what the run's thread is to do.
    virtual RunWorker::Body RunWithFields(bool preview) = 0;
    // The DataBase field's database (a URI with its password) and the block
    // limit, as the window's runs take them.
    virtual QString DataBaseText() const = 0;
    virtual BlockLimit RunLimit() const = 0;
    // The journal's retention for this window's runs ([SYNC] JournalDays),
    // given by the window's setup.
    void SetJournalDays(int days) { journalDays_ = days; }
    int JournalDays() const { return journalDays_; }
    // The options of a run started from a window: its question box and its
    // progress, on the run's side.
    static RunOptions WindowRunOptions(RunContext& context, bool preview, const BlockLimit& limit, int journalDays);

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void StartRun(bool preview);
    // runId: none means the newest run not yet undone.
    void StartUndo(const QString& dataBase, std::optional<qint64> runId);
    void OnRunButton(bool preview);
    void OnPhaseChanged(RunWorker::Phase phase);
    void OnRunFinished();
    void ShowProgress();

    QString caption_;
    FieldStorage* storage_ = nullptr;
    QPushButton* runButton_ = nullptr;
    QPushButton* previewButton_ = nullptr;
    QPushButton* undoButton_ = nullptr;
    HistoryWindow* history_ = nullptr;
    MessageBoxNotifier messages_;
    MessageBoxQuestion question_;
    RunWorker* worker_ = nullptr;
    QTimer progressTimer_;
    bool restoreTried_ = false;
    bool closePending_ = false;
    int journalDays_ = DefaultJournalDays;
};
