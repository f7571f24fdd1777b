#pragma once

#include "BlockGuard.h"
#include "DirectorySettings.h"
#include "FileFieldWidget.h"
#include "LogPaneWidget.h"
#include "MainForm.h"

#include <QString>

class DataBasePasswordMask;
class FieldStorage;
class PasswordStore;
class QLabel;
class QLineEdit;
class QPushButton;

// The window of VelmoraTesselAD: directory server, base DN, login and
// password, the user database, a Run button and the two run log panes.
class TForm1 : public MainForm {
    Q_OBJECT
public:
    struct Setup {
        QString storagePath;  // empty: the program's own storage file
        QString passwordService = QString::fromLatin1(PasswordService);
        PasswordStore* passwordStore = nullptr;          // not owned; null: the desktop's store
        PasswordStore* dataBasePasswordStore = nullptr;  // the same, for the DataBase field's password
        FileFieldWidget::OpenDialog openDialog;          // empty: the system's dialog
        BlockLimit blockLimit = BlockLimit::Default();
        int journalDays = DefaultJournalDays;  // velmora.ini's [SYNC] JournalDays
        int networkTimeoutMs = 0;  // 0: the directory run's own (60 s)
        DirectorySettings directory;  // velmora.ini's [AD] section
    };

    TForm1();
    explicit TForm1(const Setup& setup, QWidget* parent = nullptr);

    QLineEdit* SrvIP;
    QLineEdit* BaseDN;
    QLineEdit* Login;
    QLineEdit* Password;
    QPushButton* Button1;
    QPushButton* PreviewButton;
    QPushButton* UndoButton;
    QPushButton* HistoryButton;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    FileFieldWidget* FilenameEdit2;
    LogPaneWidget* Memo1;
    LogPaneWidget* Memo2;
    DataBasePasswordMask* DataBaseMask;
    FieldStorage* FormStorage1;
    PasswordStore* PasswordStore1;
    PasswordStore* DataBasePasswordStore;

    static constexpr auto Caption = "VelmoraTesselAD";
    static constexpr auto PasswordService = "VelmoraTesselAD";
    static constexpr auto PasswordKey = "Password";

protected:
    RunWorker::Body RunWithFields(bool preview) override;
    QString DataBaseText() const override;
    BlockLimit RunLimit() const override;

private:
    BlockLimit blockLimit_;
    int networkTimeoutMs_;
    DirectorySettings directory_;
};
