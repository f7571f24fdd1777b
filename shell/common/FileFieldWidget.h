#pragma once

#include <QLineEdit>
#include <QString>

#include <functional>
#include <optional>

class QToolButton;

// A file name field: a one-line edit the operator may type into freely, with
// a browse button at its right end that opens a file-open dialog.
class FileFieldWidget : public QLineEdit {
    Q_OBJECT
public:
    // Asks for one existing file; nullopt when the dialog was cancelled.
    // startPath is a file path to preselect, a directory, or empty.
    using OpenDialog = std::function<std::optional<QString>(QWidget* parent, const QString& title,
                                                            const QString& startPath, const QString& filter)>;

    // Called after the dialog with the name the field would take (the chosen
    // path, or the current text after a cancel) and whether a file was
    // chosen; both may be changed. The field takes the name when the flag is
    // set.
    using AfterDialog = std::function<void(FileFieldWidget& sender, QString& name, bool& action)>;

    // filter in the "Description|*.ext;*.other" form, as shown to the
    // operator.
    explicit FileFieldWidget(const QString& filter, QWidget* parent = nullptr);

    void SetAfterDialog(AfterDialog handler);
    // Replaces the operating system's dialog (tests).
    void SetOpenDialog(OpenDialog dialog);

    QString Filter() const;
    QToolButton* BrowseButton() const;

    // What the browse button does.
    void Browse();

    // The dialog's starting point for the current text.
    QString DialogStartPath() const;

    // "All files (*.*)|*.*" as a Qt name filter that shows the same name and
    // matches every file ("*.*" means every file, also those without a dot).
    static QString ToQtNameFilter(const QString& filter);
    static std::optional<QString> ShowOpenDialog(QWidget* parent, const QString& title, const QString& startPath,
                                                 const QString& filter);

    static constexpr auto DialogTitle = "Список";

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString filter_;
    QToolButton* browseButton_;
    AfterDialog afterDialog_;
    OpenDialog openDialog_;
    QString lastChosenDirectory_;
};
