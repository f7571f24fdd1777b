#pragma once

#include "OutputWriter.h"
#include "RunOutputs.h"

#include <QString>
#include <QStringList>

// A window's log pane as lines on standard output: each line prefixed with
// the pane's caption ("Processing: ", "New: "; none for an empty caption).
// The panes share one writer,
// so they keep the order in which the run wrote them.
class ConsolePane : public LogPane {
public:
    ConsolePane(OutputWriter& output, const QString& caption, bool quiet);
    void AppendLine(const QString& line) override;

private:
    OutputWriter& output_;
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
