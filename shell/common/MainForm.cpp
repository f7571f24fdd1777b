#include "MainForm.h"

#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "FormLook.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

MainForm::MainForm(const QString& caption, QPoint screenPosition, QSize clientSize,
                   QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(caption);
    ApplyFormLook(*this);
    resize(clientSize);
    move(screenPosition);
}

MainForm::~MainForm()
{
    // The controls still exist here: QWidget deletes its children later.
    if (storage_ && !storage_->IsStored())
        ErrorReporter::Guard([this] { storage_->Store(true); });
}

void MainForm::AttachStorage(FieldStorage* storage)
{
    storage_ = storage;
}

void MainForm::AttachRunButton(QPushButton* button, std::function<void()> click)
{
    runButtons_ << button;
    connect(button, &QPushButton::clicked, this, [this, click = std::move(click)] {
        ErrorReporter::Guard([&] { RunExclusive(click); });
    });
}

void MainForm::RunExclusive(const std::function<void()>& run)
{
    if (running_)
        return;
    running_ = true;
    for (QPushButton* button : runButtons_)
        button->setEnabled(false);
    try {
        run();
    } catch (...) {
        // The error box that follows is modal: clicks queued meanwhile do not
        // reach the window.
        EndRun();
        throw;
    }
    // Clicks queued while a blocking run held the window reach the still
    // disabled button and are dropped.
    QCoreApplication::processEvents();
    EndRun();
}

void MainForm::EndRun()
{
    running_ = false;
    for (QPushButton* button : runButtons_)
        button->setEnabled(true);
    if (closePending_) {
        closePending_ = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void MainForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (storage_ && !restoreTried_) {
        restoreTried_ = true;
        ErrorReporter::Guard([this] { storage_->Restore(); });
    }
}

void MainForm::closeEvent(QCloseEvent* event)
{
    // The run's objects belong to the window: it closes when the run is over.
    if (running_) {
        closePending_ = true;
        event->ignore();
        return;
    }
    if (storage_)
        ErrorReporter::Guard([this] { storage_->Store(false); });
    event->accept();
}
