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
}

void LogPaneWidget::AppendLine(const QString& line)
{
    // A cursor of its own, so the operator's caret and selection stay where
    // they are.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // The last block is empty for an empty pane and after a typed line
    // break; otherwise the new line needs a block of its own.
    if (!cursor.block().text().isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    cursor.endEditBlock();

    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
}

QStringList LogPaneWidget::Lines() const
{
    return toPlainText().split(u'\n');
}
