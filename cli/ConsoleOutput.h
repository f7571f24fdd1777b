#pragma once

#include "OutputWriter.h"
#include "RunOutputs.h"

#include <QByteArray>
#include <QString>
#include <QStringEncoder>
#include <QStringList>

// The panes' lines on their way to standard output. While held, lines wait
// in memory: the lines of a run's changes are printed once the changes are
// committed, and never for a run that was undone.
class PaneOutput {
public:
    explicit PaneOutput(OutputWriter& output)
        : output_(output)
    {
    }
    // prefix, then line in UTF-8, then a line end.
    void AppendLine(const QByteArray& prefix, const QString& line);
    void Hold() { holding_ = true; }
    bool Holding() const { return holding_; }
    // Prints what was held; lines go straight out again.
    void Release();
    // Forgets what was held; lines go straight out again.
    void Drop();

private:
    OutputWriter& output_;
    QByteArray held_;
    QStringEncoder encoder_{QStringEncoder::Utf8};
    bool holding_ = false;
};

// A window's log pane as lines on standard output: each line prefixed with
// the pane's caption ("Processing: ", "New: "; none for an empty caption).
// The panes share one writer,
// so they keep the order in which the run wrote them.
class ConsolePane : public LogPane {
public:
    ConsolePane(PaneOutput& output, const QString& caption, bool quiet);
    void AppendLine(const QString& line) override;

private:
    PaneOutput& output_;
    QByteArray prefix_;
    bool quiet_;
};

// The window's message box: the command keeps the texts and reports them
// as errors when the run has ended.
class KeptMessages : public MessageNotifier {
public:
    void ShowMessage(const QString& text) override { texts << text; }
    QStringList texts;
};

// Writes one line (UTF-8) to standard error at once.
void WriteErrorLine(const QString& line);
