#include "MessageBoxNotifier.h"

#include "ProgramStart.h"

#include <QMessageBox>
#include <QPushButton>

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

MessageBoxQuestion::MessageBoxQuestion(QWidget* parent)
    : parent_(parent)
{
}

bool MessageBoxQuestion::Confirm(const QString& text, const QString& yesText, const QString& noText)
{
    QMessageBox box(QMessageBox::Warning, ProgramTitle(), text, QMessageBox::NoButton, parent_);
    box.setObjectName(QStringLiteral("questionBox"));
    QPushButton* yes = box.addButton(yesText, QMessageBox::AcceptRole);
    QPushButton* no = box.addButton(noText, QMessageBox::RejectRole);
    yes->setObjectName(QStringLiteral("yesButton"));
    no->setObjectName(QStringLiteral("noButton"));
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}
