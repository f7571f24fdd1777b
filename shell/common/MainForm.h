#pragma once

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

class FieldStorage;
class QPushButton;

// What both main windows share: the designed look and place, the field
// storage at show, close and destroy, and one run at a time behind the Run
// button.
class MainForm : public QWidget {
    Q_OBJECT
public:
    ~MainForm() override;

    bool IsRunInProgress() const { return running_; }

protected:
    // clientSize: the designed outer size less a classic window frame.
    MainForm(const QString& caption, QPoint screenPosition, QSize clientSize,
             QWidget* parent = nullptr);

    void AttachStorage(FieldStorage* storage);
    // Buttons that start a run; all of them are disabled while one runs.
    void AttachRunButton(QPushButton* button, std::function<void()> click);

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void RunExclusive(const std::function<void()>& run);
    void EndRun();

    FieldStorage* storage_ = nullptr;
    QList<QPushButton*> runButtons_;
    bool restoreTried_ = false;
    bool running_ = false;
    bool closePending_ = false;
};
