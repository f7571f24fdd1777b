#pragma once

#include "BlockGuard.h"
#include "FileFieldWidget.h"
#include "LogPaneWidget.h"
#include "MainForm.h"

#include <QString>

class DataBasePasswordMask;
class FieldStorage;
class PasswordStore;
class QLabel;
class QPushButton;

// The window of VelmoraTesselExcel: the staff-list workbook, the user
// database, a Run button and the two run log panes.
class TForm1 : public MainForm {
    Q_OBJECT
public:
    struct Setup {
        QString storagePath;                     // empty: the program's own storage file
        FileFieldWidget::OpenDialog openDialog;  // empty: the system's dialog
        BlockLimit blockLimit = BlockLimit::Default();
        int journalDays = DefaultJournalDays;  // velmora.ini's [SYNC] JournalDays
        QString passwordService = QString::fromLatin1(PasswordService);
        PasswordStore* dataBasePasswordStore = nullptr;  // not owned; null: the desktop's store
    };

    TForm1();
    explicit TForm1(const Setup& setup, QWidget* parent = nullptr);

    QLabel* Label1;
    FileFieldWidget* FilenameEdit1;
    QLabel* Label2;
    FileFieldWidget* FilenameEdit2;
    QPushButton* Button1;
    QPushButton* PreviewButton;
    QPushButton* UndoButton;
    QPushButton* HistoryButton;
    QLabel* Label4;
    LogPaneWidget* Memo1;
    QLabel* Label3;
    LogPaneWidget* Memo2;
    DataBasePasswordMask* DataBaseMask;
    FieldStorage* FormStorage1;
    PasswordStore* DataBasePasswordStore;

    static constexpr auto Caption = "VelmoraTesselExcel";
    static constexpr auto PasswordService = "VelmoraTesselExcel";

protected:
    RunWorker::Body RunWithFields(bool preview) override;
    QString DataBaseText() const override;
    BlockLimit RunLimit() const override;

private:
    BlockLimit blockLimit_;
};
