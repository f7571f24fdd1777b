#pragma once

#include "BlockGuard.h"
#include "SourceKind.h"
#include "DirectoryKind.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// A command line velmora-sync cannot act on (exit status 2). The text says
// what is wrong, without the program's name.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString& text)
        : std::runtime_error(text.toStdString()),
          text_(text)
    {
    }
    const QString& Text() const noexcept { return text_; }

private:
    QString text_;
};

// Run: a directory or workbook run; History and Undo read and take back
// the runs a user database's journal keeps.
// Check: every step of a run up to its guards, writing nothing.
enum class SyncAction { Run, History, Undo, Check, Help, Version };

// What the command line asks for. Values are passed on as typed: the run
// layer checks them as it checks the windows' fields.
struct SyncArguments {
    SyncAction Action = SyncAction::Run;
    SourceKind Source = SourceKind::Directory;

    QString Server;
    QString BaseDN;
    QString Login;
    QString PasswordFile;
    bool PasswordStdin = false;
    QString CaFile;
    // Directory settings that override velmora.ini's [AD] section.
    QString Group;
    bool Nested = false;
    bool StartTls = false;
    bool Kerberos = false;
    // What a simple bind would lack (--login, a password source): a usage
    // error unless velmora.ini's [AD] Auth chooses Kerberos. Empty: nothing.
    QString SimpleBindLacks;
    std::optional<qint64> MaxMembers;  // 0: off
    std::optional<DirectoryKind> Kind;
    QString Input;
    QString Database;

    bool DryRun = false;
    std::optional<BlockLimit> Limit;  // nothing: the configured limit
    QString ReportFile;
    // Where the run's metrics file goes (empty: [SYNC] MetricsDirectory).
    QString MetricsDirectory;
    int TimeoutMs = 0;  // 0: the run layer's default
    bool Quiet = false;
    bool AllowEmptySource = false;
    bool Debug = false;  // the Qt libraries' own messages on standard error
    // A source other than the last journaled run's is taken without refusal.
    bool NewSource = false;

    // history and undo: the run named (nothing: history lists, undo takes
    // the newest run, unless it is an undo); history's count and form.
    std::optional<qint64> RunId;
    int HistoryLimit = 20;
    bool Json = false;
};

// The line after a usage error.
QString TryHelpLine();

// Parses the arguments after the program name; raises UsageError. A
// directory run without --password-file or --password-stdin needs a
// credentials directory from systemd ($CREDENTIALS_DIRECTORY).
// Arguments that are not UTF-8 are refused before (see main).
SyncArguments ParseSyncArguments(const QStringList& arguments);

// The text of --help.
QString SyncUsageText();
