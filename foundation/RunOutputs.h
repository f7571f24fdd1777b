#pragma once

#include <QString>

// What a run writes to and asks of its window, as small interfaces so that
// runs can be driven and observed without any widget.

// A log pane: the run only ever appends whole lines to it.
class LogPane {
public:
    virtual ~LogPane() = default;
    virtual void AppendLine(const QString& line) = 0;
};

// A modal message with one OK button; returns when the operator closed it.
class MessageNotifier {
public:
    virtual ~MessageNotifier() = default;
    virtual void ShowMessage(const QString& text) = 0;
};

// Lets the window handle its pending events (repaint, clicks) during a run.
class PendingEventPump {
public:
    virtual ~PendingEventPump() = default;
    virtual void ProcessPendingEvents() = 0;
};
