#include "MessageBoxNotifier.h"

#include "ProgramStart.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

MessageBoxNotifier::MessageBoxNotifier(QWidget* parent)
    : parent_(parent)
{
}

// The box belongs to the window: a window destroyed while the box is open
// takes the box (and this object) with it, so nothing of either is touched
// after exec() when that happened.
void MessageBoxNotifier::ShowMessage(const QString& text)
{
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::NoIcon, ProgramTitle(), text, QMessageBox::Ok, parent_);
    box->setObjectName(QStringLiteral("messageBox"));
    box->exec();
    delete box;
}

MessageBoxQuestion::MessageBoxQuestion(QWidget* parent)
    : parent_(parent)
{
}

bool MessageBoxQuestion::Confirm(const QString& text, const QString& yesText, const QString& noText)
{
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Warning, ProgramTitle(), text, QMessageBox::NoButton, parent_);
    box->setObjectName(QStringLiteral("questionBox"));
    QPushButton* yes = box->addButton(yesText, QMessageBox::AcceptRole);
    QPushButton* no = box->addButton(noText, QMessageBox::RejectRole);
    yes->setObjectName(QStringLiteral("yesButton"));
    no->setObjectName(QStringLiteral("noButton"));
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    box->exec();
    // Gone with its window: the safe answer.
    if (!box)
        return false;
    const bool confirmed = box->clickedButton() == yes;
    delete box;
    return confirmed;
}
