#pragma once

#include "RunOutputs.h"

#include <QPlainTextEdit>

// A run log pane: ordinary editable text without word wrap and with both
// scroll bars always shown. The program only ever appends whole lines, each
// as a new last line (also after text the operator typed), and never clears
// it.
class LogPaneWidget : public QPlainTextEdit, public LogPane {
    Q_OBJECT
public:
    explicit LogPaneWidget(QWidget* parent = nullptr);

    void AppendLine(const QString& line) override;
    // Many lines at once: one insertion and one scroll, however many.
    void AppendLines(const QStringList& lines);

    // The pane's lines as the operator sees them.
    QStringList Lines() const;
};
