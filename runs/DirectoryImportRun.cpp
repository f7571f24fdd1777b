#include "DirectoryImportRun.h"

#include "AccountSynchroniser.h"
#include "DirectoryClient.h"
#include "DirectoryUserRecords.h"
#include "FieldCheck.h"
#include "GroupMembers.h"
#include "RecUser.h"
#include "RunStage.h"
#include "SourceRecords.h"
#include "VelmoraError.h"

#include <QRegularExpression>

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
const QString Active = QStringLiteral("ACTIVE");

void CheckFields(const DirectoryRunFields& fields, bool kerberos)
{
    RefuseNulCharacter(QStringLiteral("Server IP"), fields.Server);
    RefuseNulCharacter(QStringLiteral("Login"), fields.Login);
    RefuseNulCharacter(QStringLiteral("Password"), fields.Password);
    RefuseNulCharacter(QStringLiteral("Base DN"), fields.BaseDN);
    RefuseNulCharacter(QStringLiteral("DataBase"), fields.DataBase);
    // Some servers (Active Directory among them) take a name with an empty
    // password as an anonymous bind and report success.
    // The Kerberos bind sends neither, whatever the fields hold.
    if (!kerberos && !fields.Login.isEmpty() && fields.Password.isEmpty()) {
        throw VelmoraError(QStringLiteral("The directory password for \"%1\" is empty. Enter the password: "
                                          "nothing was sent to the directory server.")
                               .arg(fields.Login));
    }
    // Without a base DN the group's name is incomplete: the search would find
    // nobody and the run would block every account.
    if (fields.BaseDN.trimmed().isEmpty()) {
        throw VelmoraError(
            QStringLiteral("The Base DN is empty. Enter the base DN of the domain, for example "
                           "DC=example,DC=com: nothing was sent to the directory server."));
    }
}

QString EntryFailure(const SourceRecords& records, qsizetype index, const QString& reason)
{
    // The database's reason alone does not say which member failed.
    return QStringLiteral("The directory entry \"%1\" (login \"%2\") could not be applied: %3")
        .arg(records.Text(index, SourceRecords::Origin), records.Text(index, SourceRecords::Login), reason);
}

// The members' records, kept as the search brings them: the run's defaults
// filled in, those without a name or a login counted as skipped. The run's
// starter hears how many entries have come every ProgressEvery of them.
class MemberRecords final : public UserRecordSink {
public:
    MemberRecords(SourceRecords& records, RunProgress* progress)
        : records_(records),
          progress_(progress)
    {
    }

private:
    static constexpr qsizetype ProgressEvery = DirectoryPageSize;

    void TakeRecord(RecUser& user, const QString& dn) override
    {
        if (progress_ && Count() % ProgressEvery == 0)
            progress_->SourceRead(Count());
        if (user.Department.isEmpty())
            user.Department = DepartmentNotSet;
        if (user.Birth.isEmpty())
            user.Birth = BirthNotSet;
        // An entry without userAccountControl (a server other than Active
        // Directory) is an enabled person.
        if (user.AccountState.isEmpty())
            user.AccountState = Active;
        if (user.FullName.isEmpty() || user.Login.isEmpty()) {
            records_.CountSkipped();
            return;
        }
        records_.Append(user, dn);
    }

    SourceRecords& records_;
    RunProgress* progress_;
};

JournalSource DirectorySource(const QString& server, const QString& baseDN, const DirectorySettings& settings)
{
    JournalSource source;
    source.Kind = QStringLiteral("directory");
    source.Server = server;
    source.BaseDN = baseDN;
    source.Group = settings.Group.isEmpty() ? DefaultGroupDn(baseDN) : settings.Group;
    source.Filter = QString::fromUtf8(DirectoryGroupFilter(source.Group, false));
    if (settings.Nested)
        source.Filter += QStringLiteral(" (nested)");
    return source;
}

}  // namespace

DirectoryImportRun::DirectoryImportRun(LogPane& memo1, LogPane& memo2, MessageNotifier& messages, RunOptions options)
    : memo1_(memo1),
      memo2_(memo2),
      messages_(messages),
      options_(options),
      timeoutMs_(DirectoryDefaultTimeoutMs)
{
}

void DirectoryImportRun::SetNetworkTimeout(int milliseconds)
{
    timeoutMs_ = milliseconds > 0 ? milliseconds : DirectoryDefaultTimeoutMs;
}

void DirectoryImportRun::SetTrustedCertificatesFile(const QString& path)
{
    caFile_ = path;
}

void DirectoryImportRun::SetDirectorySettings(const DirectorySettings& settings)
{
    settings_ = settings;
}

void DirectoryImportRun::SetClearTextNotice(std::function<void(const QString&)> notice)
{
    clearTextNotice_ = std::move(notice);
}

QString ClearTextPasswordNotice(const QString& serverUri)
{
    return QStringLiteral(
               "The password went to %1 over a connection without TLS. Use ldaps://, StartTLS or "
               "Kerberos to keep it off the wire.")
        .arg(serverUri);
}

QStringList ForeignSearchReferences(const QStringList& references)
{
    static const QRegularExpression ownPartition(
        QStringLiteral("^ldaps?://[^/]*/(DC=DomainDnsZones|DC=ForestDnsZones|CN=Configuration),"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList foreign;
    for (const QString& reference : references) {
        if (!ownPartition.match(reference).hasMatch())
            foreign << reference;
    }
    return foreign;
}

void DirectoryImportRun::SetSearchLog(std::function<void(const DirectorySearchRequest&)> log)
{
    searchLog_ = std::move(log);
}

void DirectoryImportRun::SearchMembers(DirectoryClient& client, const DirectoryRunFields& fields,
                                       DirectoryEntrySink& entries)
{
    const QString group = settings_.Group.isEmpty() ? DefaultGroupDn(fields.BaseDN) : settings_.Group;
    // Only a nested run asks what the server is: the default sends exactly
    // the one search it always sent.
    const bool chain = settings_.Nested && client.ServerIsActiveDirectory();
    if (settings_.Nested && !chain) {
        if (searchLog_)
            searchLog_({client.ServerUri(), fields.Login, group, "(objectClass=*)", true, settings_.StartTls,
                        settings_.Auth == DirectoryAuth::Kerberos});
        WalkGroupMembers(client, group, fields.BaseDN, entries);
        return;
    }
    const QByteArray filter = DirectoryGroupFilter(group, chain);
    if (searchLog_)
        searchLog_({client.ServerUri(), fields.Login, fields.BaseDN, filter, false, settings_.StartTls,
                    settings_.Auth == DirectoryAuth::Kerberos});
    const QString what = settings_.Group.isEmpty() ? QStringLiteral("the members of VelmoraUsers")
                                                   : QStringLiteral("the members of %1").arg(group);
    QList<QByteArray> attributes;
    for (const char* name : RequestedAttributeNames)
        attributes << QByteArray(name);
    client.Search(what, fields.BaseDN.toUtf8(), DirectoryClient::Scope::Subtree, filter, attributes, entries);
}

RunResult DirectoryImportRun::Execute(const DirectoryRunFields& fields)
{
    AccountSynchroniser synchroniser(SynchroniserPolicy::Directory);
    ApplyRun run(synchroniser, memo1_, memo2_, options_);
    try {
        return Execute(fields, run);
    } catch (const RunCancelled&) {
        return run.Cancel();
    }
}

RunResult DirectoryImportRun::Execute(const DirectoryRunFields& fields, ApplyRun& run)
{
    memo1_.AppendLine(BeginLine.arg(fields.VersionText));
    CheckFields(fields, settings_.Auth == DirectoryAuth::Kerberos);

    DirectoryClient client;
    if (options_.Progress) {
        RunProgress* progress = options_.Progress;
        client.SetCancelCheck([progress] { return progress->CancelRequested(); });
    }
    client.SetTargetHost(fields.Server);
    client.SetUserName(fields.Login);
    client.SetPassword(fields.Password);
    client.SetTimeout(timeoutMs_);
    client.SetTrustedCertificatesFile(caFile_.isEmpty() ? settings_.CaFile : caFile_);
    client.SetStartTls(settings_.StartTls);
    client.SetKerberos(settings_.Auth == DirectoryAuth::Kerberos);
    client.SetMemberLimit(settings_.MaxMembers);
    searchReferences_.clear();

    MarkRunStage(RunStage::Reading);
    client.Connect();
    memo1_.AppendLine(LoginOkLine);
    client.Bind();
    memo1_.AppendLine(BindOkLine);
    if (client.PasswordSentInClear() && clearTextNotice_)
        clearTextNotice_(ClearTextPasswordNotice(client.ServerUri()));

    // Each entry becomes its record as it arrives: the entries themselves
    // are never kept.
    SourceRecords records;
    MemberRecords members(records, options_.Progress);
    SearchMembers(client, fields, members);
    searchReferences_ = ForeignSearchReferences(client.Referrals());
    memo1_.AppendLine(SearchOkLine.arg(members.Count()));
    if (members.Count() == 0)
        memo1_.AppendLine(NotFoundUsersLine);
    members.ThrowFirstFailure();
    if (options_.Progress)
        options_.Progress->SourceRead(members.Count());
    if (run.CancelRequested())
        return run.Cancel();

    run.Begin();
    if (!run.OpenDatabase(fields.DataBase, messages_))
        return {};  // the client closes its connection as it goes
    run.SetSource(DirectorySource(client.ServerUri(), fields.BaseDN, settings_));
    const RunResult result = run.Apply(records, EntryFailure);
    if (result.Outcome != RunOutcome::Done && result.Outcome != RunOutcome::Previewed)
        return result;

    client.Unbind();
    memo1_.AppendLine(LogoutOkLine);
    memo1_.AppendLine(EndLine);
    return result;
}
