/*
 * Builds the spreadsheet import window. It places two file fields, the Run, Preview, Undo and
 * History buttons, and two log panes at fixed pixel positions. It then wires field storage, the
 * database password's store and MainForm's run controls. Setup lets a caller replace the storage
 * path, the open dialog, the block limit, the journal days and the password store; the default
 * constructor takes every default. RunWithFields reads the fields on the window's thread for a run
 * that goes on elsewhere.
 */
#include "TForm1.h"

#include "DataBasePasswordMask.h"
#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "FormLook.h"
#include "PasswordStore.h"
#include "ProgramStart.h"
#include "SpreadsheetImportRun.h"

#include <QLabel>
#include <QPushButton>

namespace {

// The designed outer size, 701 by 470, less a classic frame of 4 pixels on
// each side and a 19-pixel caption.
constexpr QSize ClientSize(693, 443);
constexpr QPoint ScreenPosition(295, 145);

}  // namespace

TForm1::TForm1()
    : TForm1(Setup{})
{
}

TForm1::TForm1(const Setup& setup, QWidget* parent)
    : MainForm(QString::fromLatin1(Caption), ScreenPosition, ClientSize, parent),
      blockLimit_(setup.blockLimit)
{
    SetJournalDays(setup.journalDays);
    Label1 = MakeLabel(this, QStringLiteral("Label1"), QStringLiteral("Input:"), 0, 0);
    FilenameEdit1 = MakeFileField(this, QStringLiteral("FilenameEdit1"), QStringLiteral("Все файлы (*.*)|*.*"), Label1,
                                  0, 16, 577, 21);
    Label2 = MakeLabel(this, QStringLiteral("Label2"), QStringLiteral("DataBase:"), 0, 40);
    FilenameEdit2 = MakeFileField(this, QStringLiteral("FilenameEdit2"), QStringLiteral("All files (*.*)|*.*"), Label2,
                                  0, 56, 577, 21);

    Button1 = MakeRunButton(this, QRect(592, 40, 75, 33));
    PreviewButton = MakePreviewButton(this, QRect(592, 12, 75, 23));
    // Under Run, in the column of Preview and Run.
    UndoButton = MakeUndoButton(this, QRect(592, 73, 75, 23));
    // Beside Undo, in the room between the DataBase field and the panes,
    // its bottom in line with Undo's.
    HistoryButton = MakeHistoryButton(this, QRect(512, 77, 75, 19));

    Label4 = MakeLabel(this, QStringLiteral("Label4"), QStringLiteral("Processing:"), 0, 80);
    Memo1 = MakeLogPane(this, QStringLiteral("Memo1"), Label4, 0, 96, 361, 345);

    Label3 = MakeLabel(this, QStringLiteral("Label3"), QStringLiteral("New:"), 368, 80);
    Memo2 = MakeLogPane(this, QStringLiteral("Memo2"), Label3, 368, 96, 321, 345);

    // The tab chain runs Run, the Processing pane, the Input field, the New pane and the DataBase
    // field; Run takes the first focus.
    setTabOrder(Button1, Memo1);
    setTabOrder(Memo1, FilenameEdit1);
    setTabOrder(FilenameEdit1, Memo2);
    setTabOrder(Memo2, FilenameEdit2);
    Button1->setFocus();

    // Only a dialog given in Setup replaces the fields' own; an empty one leaves both fields
    // unchanged.
    if (setup.openDialog) {
        FilenameEdit1->SetOpenDialog(setup.openDialog);
        FilenameEdit2->SetOpenDialog(setup.openDialog);
    }
    AttachDataBaseField(FilenameEdit2);

    // FieldStorage and the database secret both take the mask, so it is made before them.
    DataBaseMask = new DataBasePasswordMask(FilenameEdit2);
    // An empty storagePath falls back to FieldStoragePath, the file named after the executable.
    FormStorage1 = new FieldStorage(
        *this, setup.storagePath.isEmpty() ? FieldStoragePath() : setup.storagePath,
        {FieldStorage::TextProperty(FilenameEdit1), FieldStorage::DataBaseProperty(FilenameEdit2, DataBaseMask)}, this);
    FormStorage1->setObjectName(QStringLiteral("FormStorage1"));
    FormStorage1->SetPlacementStored(true);
    DataBasePasswordStore =
        KeychainPasswordStore::Unless(setup.dataBasePasswordStore, setup.passwordService,
                                      QString::fromLatin1(StoredSecrets::DataBasePasswordKey), this);
    FormStorage1->AddSecret(StoredSecrets::DataBasePassword(FilenameEdit2, DataBaseMask, DataBasePasswordStore));
    AttachStorage(FormStorage1);

    AttachRunControls(Button1, PreviewButton, UndoButton, Memo1, Memo2);
    AttachHistoryButton(HistoryButton);
    // The lambda asks the mask for its passwords each time it is called, not once here.
    ProvideSecrets([this] { return DataBaseMask->Passwords(); });
}

RunWorker::Body TForm1::RunWithFields(bool preview)
{
    // The fields are read here on the window's thread. The body keeps copies by value, so the
    // run's thread never touches a widget.
    const QString input = FilenameEdit1->text();
    const QString dataBase = DataBaseMask->Uri();
    const BlockLimit limit = blockLimit_;
    const int journalDays = JournalDays();
    return [=](RunContext& context) {
        const RunOptions options = WindowRunOptions(context, preview, limit, journalDays);
        SpreadsheetImportRun(context.Memo1, context.Memo2, context.Messages, options).Execute(input, dataBase);
    };
}

QString TForm1::DataBaseText() const
{
    // The URI comes from the mask, not from FilenameEdit2's text.
    return DataBaseMask->Uri();
}

BlockLimit TForm1::RunLimit() const
{
    return blockLimit_;
}
