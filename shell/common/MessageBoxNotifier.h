#pragma once

#include "RunOutputs.h"

#include <QString>

class QWidget;

// The runs' message box: modal, one OK button, titled with the program's
// title.
class MessageBoxNotifier : public MessageNotifier {
public:
    explicit MessageBoxNotifier(QWidget* parent);
    void ShowMessage(const QString& text) override;

private:
    QWidget* parent_;
};

// The runs' question box: modal, titled like the message box, two buttons;
// Enter, Escape and closing the box give the safe answer.
class MessageBoxQuestion : public OperatorQuestion {
public:
    explicit MessageBoxQuestion(QWidget* parent);
    bool Confirm(const QString& text, const QString& yesText, const QString& noText) override;

private:
    QWidget* parent_;
};
