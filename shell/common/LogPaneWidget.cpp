#include "LogPaneWidget.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

LogPaneWidget::LogPaneWidget(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves the focus on, as in the other fields of the window.
    setTabChangesFocus(true);
    // A run appends hundreds of thousands of lines; an undo history of them
    // would cost more than the run.
    setUndoRedoEnabled(false);
}

void LogPaneWidget::AppendLine(const QString& line)
{
    AppendLines({line});
}

void LogPaneWidget::AppendLines(const QStringList& lines)
{
    if (lines.isEmpty())
        return;
    // A cursor of its own, so the operator's caret and selection stay where
    // they are.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // Every appended line ends with a line break, so the last block is empty
    // unless the operator typed text after the last line.
    if (!cursor.block().text().isEmpty())
        cursor.insertBlock();
    cursor.insertText(lines.join(u'\n'));
    cursor.insertBlock();
    cursor.endEditBlock();

    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
}

QStringList LogPaneWidget::Lines() const
{
    QStringList lines = toPlainText().split(u'\n');
    if (lines.last().isEmpty())
        lines.removeLast();  // after the last line break
    return lines;
}
