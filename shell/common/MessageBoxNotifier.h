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

// Lets the window repaint and take input during a spreadsheet run.
class QtEventPump : public PendingEventPump {
public:
    void ProcessPendingEvents() override;
};
