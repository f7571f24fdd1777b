/*
 * Runs one directory import and logs each stage to the pane. It first refuses a login with an
 * empty password, or an empty base DN, before any network traffic. It then connects, binds and
 * searches with a DirectoryClient into a DirectoryEntries store. Only after the search has
 * returned does it open the user database, block the updatable accounts and apply each entry
 * through the AccountSynchroniser. If applying fails, KeepAppliedChanges still commits what
 * earlier entries changed and then passes the failure on; a run without failure commits, unbinds
 * and clears the store.
 */
#include "DirectoryImportRun.h"

#include "AccountSynchroniser.h"
#include "DirectoryClient.h"
#include "DirectoryEntries.h"
#include "RecUser.h"
#include "VelmoraError.h"

#include <exception>

namespace {

const QString BeginLine = QStringLiteral("----- BEGIN Velmora Tessel.AD Ver:%1 -----");
const QString LoginOkLine = QStringLiteral("----- Login OK -----");
const QString BindOkLine = QStringLiteral("----- Bind OK -----");
const QString SearchOkLine = QStringLiteral("----- Search OK. Found:%1 -----");
const QString NotFoundUsersLine = QStringLiteral(
    "Not found users!!! You most create Group in AD: \"Users\"->\"VelmoraUsers\" and add users to this group.");
const QString LogoutOkLine = QStringLiteral("----- Logout OK -----");
const QString EndLine = QStringLiteral("----- END Velmora Tessel.AD -----");

const QString DepartmentNotSet = QStringLiteral("Department not set");
const QString BirthNotSet = QStringLiteral("Birth not set");

}  // namespace

DirectoryImportRun::DirectoryImportRun(AccountSynchroniser& synchroniser, LogPane& memo1)
    : synchroniser_(synchroniser), memo1_(memo1)
{
}

void DirectoryImportRun::SetNetworkTimeout(int milliseconds)
{
    // A zero or negative value falls back to DirectoryDefaultTimeoutMs instead of reaching the
    // client.
    timeoutMs_ = milliseconds > 0 ? milliseconds : DirectoryDefaultTimeoutMs;
}

void DirectoryImportRun::SetTrustedCertificatesFile(const QString& path)
{
    caFile_ = path;
}

void DirectoryImportRun::ApplyEntries(const DirectoryEntries& entries)
{
    // One record is reused for every entry; ResetUserRecord runs before each fill so no value
    // carries over from the previous member.
    RecUser user;
    for (qsizetype i = 0; i < entries.Count(); ++i) {
        const DirectoryEntryView entry = entries.Entry(i);
        ResetUserRecord(user);
        FillUserRecord(entry, user);
        // The placeholders are set after filling, so only an entry with no department or birth
        // value receives them.
        if (user.Department.isEmpty())
            user.Department = DepartmentNotSet;
        if (user.Birth.isEmpty())
            user.Birth = BirthNotSet;
        // Drawn for every entry, applied or not.
        user.Password = synchroniser_.MakeInitialPassword();
        // An entry without a full name or a login is skipped without error; it neither creates nor
        // touches an account.
        if (user.FullName.isEmpty() || user.Login.isEmpty())
            continue;
        try {
            // The department is ensured first because the account written next refers to it.
            synchroniser_.EnsureDepartment(user.Department);
            synchroniser_.UpsertAccount(user);
        } catch (const VelmoraError& error) {
            // The database's reason alone does not say which member failed.
            throw VelmoraError(QStringLiteral("The directory entry \"%1\" (login \"%2\") could not be applied: %3")
                                   .arg(QString::fromUtf8(entry.Dn), user.Login, error.Message()));
        }
    }
}

void DirectoryImportRun::KeepAppliedChanges(std::exception_ptr failure)
{
    // What the entries before the failure applied is kept: make it permanent
    // now rather than whenever the event loop runs again.
    try {
        synchroniser_.CommitPendingChanges();
    } catch (const VelmoraError& commitError) {
        // When the commit fails too and the original failure is a VelmoraError, both messages are
        // joined into one error; a failure of any other type escapes the inner rethrow unchanged.
        try {
            std::rethrow_exception(failure);
        } catch (const VelmoraError& error) {
            throw VelmoraError(error.Message() + QStringLiteral("\nThe entries applied before it could not be "
                                                                "saved either: ")
                               + commitError.Message());
        }
    }
    // Reached only when the commit succeeded: the original failure continues as it was.
    std::rethrow_exception(failure);
}

void DirectoryImportRun::Execute(const DirectoryRunFields& fields)
{
    memo1_.AppendLine(BeginLine.arg(fields.VersionText));

    // Some servers (Active Directory among them) take a name with an empty
    // password as an anonymous bind and report success.
    if (!fields.Login.isEmpty() && fields.Password.isEmpty()) {
        throw VelmoraError(QStringLiteral("The directory password for \"%1\" is empty. Enter the password: "
                                          "nothing was sent to the directory server.")
                               .arg(fields.Login));
    }

    // Without a base DN the group's name is incomplete: the search would find
    // nobody and the run would block every account.
    if (fields.BaseDN.trimmed().isEmpty()) {
        throw VelmoraError(QStringLiteral("The Base DN is empty. Enter the base DN of the domain, for example "
                                          "DC=example,DC=com: nothing was sent to the directory server."));
    }

    // A fresh client is used for each run; the timeout and CA file come from this object's
    // setters.
    DirectoryClient client;
    client.SetTargetHost(fields.Server);
    client.SetUserName(fields.Login);
    client.SetPassword(fields.Password);
    client.SetTimeout(timeoutMs_);
    client.SetTrustedCertificatesFile(caFile_);

    client.Connect();
    memo1_.AppendLine(LoginOkLine);
    client.Bind();
    memo1_.AppendLine(BindOkLine);

    const QByteArray filter = DirectoryMembersFilter(fields.BaseDN);
    DirectoryEntries entries;
    // The search fills `entries` as the answer arrives; if it throws, the run ends here and the
    // database is never opened.
    client.Search(fields.BaseDN, filter, entries);
    memo1_.AppendLine(SearchOkLine.arg(entries.Count()));
    if (entries.Count() == 0)
        memo1_.AppendLine(NotFoundUsersLine);

    // Opening the database only after the search has returned means a search that throws leaves
    // every account as it was.
    if (!synchroniser_.OpenUserDatabase(fields.DataBase))
        return;  // the client closes its connection as it goes
    // Blocking happens before ApplyEntries, so each member found is written after the block; with
    // zero entries found, nothing follows it.
    synchroniser_.BlockUpdatableAccounts();

    try {
        ApplyEntries(entries);
    } catch (...) {
        // KeepAppliedChanges never returns, so the commit below runs only when every entry has
        // been applied.
        KeepAppliedChanges(std::current_exception());
    }
    synchroniser_.CommitPendingChanges();

    client.Unbind();
    memo1_.AppendLine(LogoutOkLine);
    // The store is cleared after unbinding; no entry view is used past this point.
    entries.Clear();
    memo1_.AppendLine(EndLine);
}
