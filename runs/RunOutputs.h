#pragma once

#include <QString>
#include <QtGlobal>

// What a run writes to and asks of whoever started it (a window, the
// command), as small interfaces so that runs can be driven and observed
// without any widget.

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

// A question with two answers. The safe answer (no) is the default: what
// Enter, Escape or closing the question gives.
class OperatorQuestion {
public:
    virtual ~OperatorQuestion() = default;
    virtual bool Confirm(const QString& text, const QString& yesText, const QString& noText) = 0;
};

// How far a run is, for whoever shows progress; and whether its starter
// wants it stopped (asked only while the run reads its source and plans).
class RunProgress {
public:
    virtual ~RunProgress() = default;
    virtual void SourceRead(qsizetype records) { Q_UNUSED(records); }
    // The run is about to change the database; from here on it cannot be
    // cancelled. False when a cancel came first: the run then ends with
    // nothing changed.
    virtual bool BeginApplying(qsizetype total)
    {
        Q_UNUSED(total);
        return !CancelRequested();
    }
    virtual void Applying(qsizetype done, qsizetype total)
    {
        Q_UNUSED(done);
        Q_UNUSED(total);
    }
    virtual bool CancelRequested() const { return false; }
};
