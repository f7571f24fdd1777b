/*
 * A file name field built on a one-line edit, with a square browse button inside its right end.
 * Clicking the button runs Browse, which opens the dialog held in openDialog_ (the platform's
 * file-open dialog unless SetOpenDialog replaced it), lets the AfterDialog handler adjust the
 * result and then sets the text. The field remembers the folder of the last chosen file for the
 * next dialog. ToQtNameFilter turns the "Description|patterns" filter form into Qt's name-filter
 * syntax for that dialog.
 */
#include "FileFieldWidget.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStyle>
#include <QToolButton>

// openDialog_ starts as ShowOpenDialog, so a field shows the real dialog until SetOpenDialog
// replaces it.
FileFieldWidget::FileFieldWidget(const QString& filter, QWidget* parent)
    : QLineEdit(parent),
      filter_(filter),
      browseButton_(new QToolButton(this)),
      openDialog_(&FileFieldWidget::ShowOpenDialog)
{
    browseButton_->setObjectName(QStringLiteral("BrowseButton"));
    browseButton_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    // The button is a child of the edit and would otherwise take over the edit's text cursor.
    browseButton_->setCursor(Qt::ArrowCursor);
    // A click leaves the keyboard focus where it was, and Tab never stops on the button.
    browseButton_->setFocusPolicy(Qt::NoFocus);
    browseButton_->setToolTip(tr("Browse"));
    browseButton_->setAccessibleName(tr("Browse"));
    connect(browseButton_, &QToolButton::clicked, this, &FileFieldWidget::Browse);
}

void FileFieldWidget::SetAfterDialog(AfterDialog handler)
{
    afterDialog_ = std::move(handler);
}

void FileFieldWidget::SetOpenDialog(OpenDialog dialog)
{
    openDialog_ = std::move(dialog);
}

QString FileFieldWidget::Filter() const
{
    return filter_;
}

QToolButton* FileFieldWidget::BrowseButton() const
{
    return browseButton_;
}

// A text naming a file in an existing folder starts the dialog at that file, resolved against the
// working directory if relative. Otherwise the dialog starts at the folder of the last chosen
// file, which is empty until a file has been chosen once.
QString FileFieldWidget::DialogStartPath() const
{
    const QString current = text();
    if (!current.isEmpty()) {
        const QFileInfo file(current);
        if (file.absoluteDir().exists())
            return file.absoluteFilePath();
    }
    return lastChosenDirectory_;
}

void FileFieldWidget::Browse()
{
    const std::optional<QString> chosen =
        openDialog_(window(), QString::fromUtf8(DialogTitle), DialogStartPath(), filter_);
    setFocus(Qt::OtherFocusReason);

    // After a cancel, the handler receives the unchanged text with action false, and it may still
    // set action to make the field take a name.
    bool action = chosen.has_value();
    QString name = action ? QDir::toNativeSeparators(*chosen) : text();
    if (action)
        lastChosenDirectory_ = QFileInfo(*chosen).absolutePath();
    if (afterDialog_)
        afterDialog_(*this, name, action);
    // The text is set only after the handler, so its changes to name and action decide what the
    // field shows.
    if (action)
        setText(name);
}

// Parts alternate between description and patterns. "Text|*.txt;*.csv|All files (*.*)|*.*" gives
// "Text (*.txt *.csv);;All files (*.*) (*)". A trailing description without patterns is dropped,
// and an empty filter gives an empty string.
QString FileFieldWidget::ToQtNameFilter(const QString& filter)
{
    QStringList qtFilters;
    const QStringList parts = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& pattern : parts[i + 1].split(u';', Qt::SkipEmptyParts))
            patterns << (pattern.trimmed() == QLatin1String("*.*") ? QStringLiteral("*") : pattern.trimmed());
        qtFilters << parts[i] + QStringLiteral(" (") + patterns.join(u' ') + u')';
    }
    return qtFilters.join(QStringLiteral(";;"));
}

std::optional<QString> FileFieldWidget::ShowOpenDialog(QWidget* parent, const QString& title, const QString& startPath,
                                                       const QString& filter)
{
    // The name part of a filter already shows its patterns; the Qt patterns
    // after it stay hidden.
    const QString chosen = QFileDialog::getOpenFileName(parent, title, startPath, ToQtNameFilter(filter), nullptr,
                                                        QFileDialog::HideNameFilterDetails);
    // getOpenFileName returns an empty string on cancel.
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

// The button is a square whose side is the field's height, pinned to the right edge. A 200 x 21
// field puts it at x = 179, 21 x 21. The right text margin keeps typed text from running under it.
void FileFieldWidget::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    const int side = height();
    browseButton_->setGeometry(width() - side, 0, side, side);
    setTextMargins(0, 0, side, 0);
}
