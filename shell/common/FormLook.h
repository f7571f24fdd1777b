#pragma once

#include <QFont>
#include <QString>

class FileFieldWidget;
class LogPaneWidget;
class QLabel;
class QLineEdit;
class QPushButton;
class QRect;
class QWidget;

// The designed look of both windows: "MS Sans Serif" at 8 points where it
// exists, else the platform's closest sans-serif at 8 points; the face colour
// of ordinary buttons; controls at fixed designed places.
QFont DesignFont();
void ApplyFormLook(QWidget& form);

// Narrows the label's font until its whole caption fits the label's
// designed width (a condensed face where the system has one, then tighter
// letters): the designed place and size stay, and no character is cut off
// where the designed font is not installed and a wider one stands in.
void FitCaptionToWidth(QLabel& label);

// A label at a designed place, sized to its text.
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, int left, int top);

// A one-line edit at a designed place with its label above it, 3 pixels
// apart, the way a labelled edit lays them out. The label is named
// name + "Label" and is the edit's buddy and accessible name.
QLineEdit* MakeLabeledEdit(QWidget* parent, const QString& name, const QString& labelText, int left, int top, int width,
                           int height);

// Shows one "*" for each character typed.
void MaskWithAsterisks(QLineEdit& edit);

// The control's accessible name is its label's text without the colon.
void NameAfterLabel(QWidget& control, const QString& labelText);

// A file field at a designed place, captioned by label (its buddy).
FileFieldWidget* MakeFileField(QWidget* parent, const QString& name, const QString& filter, QLabel* label, int left,
                               int top, int width, int height);

// A log pane at a designed place, captioned by label.
LogPaneWidget* MakeLogPane(QWidget* parent, const QString& name, QLabel* label, int left, int top, int width,
                           int height);

// The Run button ("Button1") at its designed place.
QPushButton* MakeRunButton(QWidget* parent, const QRect& geometry);
// The Preview button, above Run and smaller, so that it is never taken for
// it; reached by mouse or its shortcut, never by Tab.
QPushButton* MakePreviewButton(QWidget* parent, const QRect& geometry);
// "Undo...": takes the last run back after showing what it would do; like
// Preview, never reached with Tab.
QPushButton* MakeUndoButton(QWidget* parent, const QRect& geometry);
// "History...": opens the journal's window; beside Undo, never reached with
// Tab either.
QPushButton* MakeHistoryButton(QWidget* parent, const QRect& geometry);
