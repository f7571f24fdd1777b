#include "MessageBoxNotifier.h"

#include "ProgramStart.h"

#include <QCoreApplication>
#include <QMessageBox>

MessageBoxNotifier::MessageBoxNotifier(QWidget* parent)
    : parent_(parent)
{
}

void MessageBoxNotifier::ShowMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, ProgramTitle(), text, QMessageBox::Ok, parent_);
    box.setObjectName(QStringLiteral("messageBox"));
    box.exec();
}

void QtEventPump::ProcessPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
