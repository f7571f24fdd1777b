/*
 * Builds the directory-import window at fixed pixel positions: four labelled edits for server,
 * base DN, login and password; the run, preview, undo and history buttons; the database field; and
 * the two log panes. The constructor attaches a password mask to the database field. It stores the
 * plain field texts through FieldStorage and the two passwords through password stores, then hands
 * the buttons and panes to MainForm. RunWithFields copies every field and setting when called. It
 * returns a body that later builds and executes a DirectoryImportRun from those copies.
 * DataBaseText and RunLimit answer MainForm with the unmasked URI and the configured block limit.
 */
#include "TForm1.h"

#include "DataBasePasswordMask.h"
#include "DirectoryImportRun.h"
#include "ErrorReporter.h"
#include "FieldStorage.h"
#include "FormLook.h"
#include "PasswordStore.h"
#include "ProgramStart.h"
#include "ProgramVersion.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The designed outer size, 675 by 519, less a classic frame of 4 pixels on
// each side and a 19-pixel caption.
constexpr QSize ClientSize(667, 492);
// Passed with ClientSize to MainForm as the window's designed place.
constexpr QPoint ScreenPosition(200, 103);

}  // namespace

// Delegates with a Setup whose members all keep their defaults.
TForm1::TForm1()
    : TForm1(Setup{})
{
}

TForm1::TForm1(const Setup& setup, QWidget* parent)
    : MainForm(QString::fromLatin1(Caption), ScreenPosition, ClientSize, parent),
      blockLimit_(setup.blockLimit),
      networkTimeoutMs_(setup.networkTimeoutMs),
      directory_(setup.directory)
{
    // Kept by MainForm; RunWithFields reads it back with JournalDays() at each run.
    SetJournalDays(setup.journalDays);
    SrvIP = MakeLabeledEdit(this, QStringLiteral("SrvIP"), QStringLiteral("Server IP (Domain IP):"), 0, 16, 225, 21);
    BaseDN = MakeLabeledEdit(this, QStringLiteral("BaseDN"), QStringLiteral("Base DN (example: DC=domain,DC=local):"),
                             0, 56, 225, 21);
    Login = MakeLabeledEdit(this, QStringLiteral("Login"),
                            QStringLiteral("Login (example: administrator@domain.local):"), 296, 16, 209, 21);
    Password = MakeLabeledEdit(this, QStringLiteral("Password"), QStringLiteral("Password:"), 296, 56, 209, 21);
    // Only the display is masked; text() still returns the typed password.
    MaskWithAsterisks(*Password);

    // Run spans tops 48 to 81 (48 + 33), so Undo below it starts exactly at its bottom edge.
    // History ends at 522 (437 + 85), 6 pixels left of Undo.
    Button1 = MakeRunButton(this, QRect(528, 48, 129, 33));
    PreviewButton = MakePreviewButton(this, QRect(528, 20, 85, 23));
    // Under Run, in the column of Preview and Run.
    UndoButton = MakeUndoButton(this, QRect(528, 81, 85, 23));
    // Beside Undo, between the Password field and the DataBase field.
    HistoryButton = MakeHistoryButton(this, QRect(437, 81, 85, 23));

    // Right-aligned in the top-right corner, from x 620 to 664 within the 667-pixel client width.
    Label1 = new QLabel(VersionCaption(), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(620, 0, 44, 13);
    Label1->setAlignment(Qt::AlignRight | Qt::AlignTop);
    // The font is made bold before FitCaptionToWidth, so the fitting sees the final font.
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    FitCaptionToWidth(*Label1);

    Label2 = MakeLabel(this, QStringLiteral("Label2"), QStringLiteral("DataBase:"), 0, 88);
    // The filter uses the "description|pattern" form. The field runs from 0 to 657, the same right
    // edge as Run (528 + 129).
    FilenameEdit2 = MakeFileField(this, QStringLiteral("FilenameEdit2"), QStringLiteral("All files (*.*)|*.*"), Label2,
                                  0, 104, 657, 21);

    Label4 = MakeLabel(this, QStringLiteral("Label4"), QStringLiteral("Processing:"), 0, 128);
    // Both panes start at top 144 with height 345 and end at 489, inside the 492-pixel client
    // height. New starts at x 344, 7 pixels right of the Processing pane's edge at 337.
    Memo1 = MakeLogPane(this, QStringLiteral("Memo1"), Label4, 0, 144, 337, 345);

    Label3 = MakeLabel(this, QStringLiteral("Label3"), QStringLiteral("New:"), 344, 128);
    Memo2 = MakeLogPane(this, QStringLiteral("Memo2"), Label3, 344, 144, 321, 345);

    // The tab chain starts at Run, passes the panes and the database field, and ends at the
    // directory fields. Focus starts on Run.
    setTabOrder(Button1, Memo1);
    setTabOrder(Memo1, Memo2);
    setTabOrder(Memo2, FilenameEdit2);
    setTabOrder(FilenameEdit2, SrvIP);
    setTabOrder(SrvIP, BaseDN);
    setTabOrder(BaseDN, Login);
    setTabOrder(Login, Password);
    Button1->setFocus();

    // An injected dialog replaces the system one; an empty one leaves the field's own.
    if (setup.openDialog)
        FilenameEdit2->SetOpenDialog(setup.openDialog);
    AttachDataBaseField(FilenameEdit2);

    // The field is its QObject parent, so the mask is destroyed with the field.
    DataBaseMask = new DataBasePasswordMask(FilenameEdit2);
    // A member-function pointer used as a shorthand for building the three plain text properties
    // below.
    const auto textOf = &FieldStorage::TextProperty;
    // The stored properties in their order; the passwords are not among them.
    FormStorage1 = new FieldStorage(
        *this, setup.storagePath.isEmpty() ? FieldStoragePath() : setup.storagePath,
        {FieldStorage::DataBaseProperty(FilenameEdit2, DataBaseMask), textOf(SrvIP), textOf(Login), textOf(BaseDN)},
        this);
    FormStorage1->setObjectName(QStringLiteral("FormStorage1"));
    // A store passed in Setup is used as it is. A null one is replaced by a keychain store for the
    // service and this key.
    PasswordStore1 = KeychainPasswordStore::Unless(setup.passwordStore, setup.passwordService,
                                                   QString::fromLatin1(PasswordKey), this);
    DataBasePasswordStore =
        KeychainPasswordStore::Unless(setup.dataBasePasswordStore, setup.passwordService,
                                      QString::fromLatin1(StoredSecrets::DataBasePasswordKey), this);
    // Each secret pairs a field with its store, so passwords are kept apart from the ini values.
    FormStorage1->AddSecret(StoredSecrets::PasswordField(Password, PasswordStore1));
    FormStorage1->AddSecret(StoredSecrets::DataBasePassword(FilenameEdit2, DataBaseMask, DataBasePasswordStore));
    AttachStorage(FormStorage1);

    AttachRunControls(Button1, PreviewButton, UndoButton, Memo1, Memo2);
    AttachHistoryButton(HistoryButton);
    // The lambda reads the fields each time it is called, so it yields the passwords as they stand
    // at that moment, not at construction.
    ProvideSecrets([this] { return QStringList{Password->text()} + DataBaseMask->Passwords(); });
}

RunWorker::Body TForm1::RunWithFields(bool preview)
{
    // The fields are read here, when RunWithFields is called. Apart from the queued tool-tip
    // update, the returned body works only on these copies.
    DirectoryRunFields fields;
    fields.VersionText = VersionCaption();
    fields.Server = SrvIP->text();
    fields.Login = Login->text();
    fields.Password = Password->text();
    fields.BaseDN = BaseDN->text();
    // The unmasked URI, so the run gets the real password, not the asterisks.
    fields.DataBase = DataBaseMask->Uri();
    const BlockLimit limit = blockLimit_;
    const int journalDays = JournalDays();
    const int timeoutMs = networkTimeoutMs_;
    const DirectorySettings directory = directory_;
    // The panes keep their designed lines: a password sent without TLS is
    // told by the Password field's tool tip, for this run only.
    Password->setToolTip(QString());
    QLineEdit* password = Password;
    // Captures by value: the fields, the limit, the days, the timeout, the settings, the preview
    // flag and the field pointer.
    return [=](RunContext& context) {
        const RunOptions options = WindowRunOptions(context, preview, limit, journalDays);
        DirectoryImportRun run(context.Memo1, context.Memo2, context.Messages, options);
        run.SetNetworkTimeout(timeoutMs);
        run.SetDirectorySettings(directory);
        run.SetClearTextNotice([password](const QString& notice) {
            // Queued to the window's thread; dropped if the field is gone.
            QMetaObject::invokeMethod(password, [password, notice] { password->setToolTip(notice); },
                                      Qt::QueuedConnection);
        });
        run.Execute(fields);
    };
}

QString TForm1::DataBaseText() const
{
    // MainForm gets the URI with its passwords back in place, the same text the run uses.
    return DataBaseMask->Uri();
}

BlockLimit TForm1::RunLimit() const
{
    return blockLimit_;
}
