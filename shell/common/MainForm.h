#pragma once

#include "RunWorker.h"

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class FieldStorage;
class LogPaneWidget;
class QPushButton;

// What both main windows share: the designed look and place, the field
// storage at show, close and destroy, and one run at a time on a thread of
// its own behind the Run button.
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

protected:
    // clientSize: the designed outer size less a classic window frame.
    MainForm(const QString& caption, QPoint screenPosition, QSize clientSize, QWidget* parent = nullptr);

    void AttachStorage(FieldStorage* storage);
    // The Run button (Cancel during a run), the Preview button and the
    // panes the runs write to. `messages` and `question` show the boxes.
    void AttachRunControls(QPushButton* run, QPushButton* preview, LogPaneWidget* memo1, LogPaneWidget* memo2,
                           MessageNotifier& messages, OperatorQuestion& question,
                           std::function<void(bool preview)> click);
    // Starts a run on its own thread; does nothing while one goes on.
    void StartRun(RunWorker::Body body);
    // The options of a run started from a window: its question box and its
    // progress, on the run's side.
    static RunOptions WindowRunOptions(RunContext& context, bool preview, const BlockLimit& limit);

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnRunButton(bool preview);
    void OnPhaseChanged(RunWorker::Phase phase);
    void OnRunFinished();
    void ShowProgress();

    QString caption_;
    FieldStorage* storage_ = nullptr;
    QPushButton* runButton_ = nullptr;
    QPushButton* previewButton_ = nullptr;
    RunWorker* worker_ = nullptr;
    std::function<void(bool)> click_;
    QTimer progressTimer_;
    bool restoreTried_ = false;
    bool closePending_ = false;
};
