/*
 * Reads the members of the configured directory group and hands them as records to ApplyRun for
 * the database half of the run. Execute checks the fields, sets up a DirectoryClient, connects,
 * binds and settles the directory kind, from the settings or the server's root DSE. It then either
 * searches the base DN with a filter or walks the group's members, and MemberRecords turns each
 * entry into a record as it arrives. Only after the whole search has ended does it open the
 * database, name the source for the journal and apply the records. A RunCancelled leaving that
 * path becomes run.Cancel(), and the last run's kind, skipped members and foreign references stay
 * readable afterwards.
 */
#include "DirectoryImportRun.h"

#include "AccountSynchroniser.h"
#include "DirectoryClient.h"
#include "DirectoryRecordMap.h"
#include "DirectoryUserRecords.h"
#include "FieldCheck.h"
#include "GroupMembers.h"
#include "RecUser.h"
#include "RunStage.h"
#include "SourceKind.h"
#include "SourceRecords.h"
#include "VelmoraError.h"

#include <QDateTime>
#include <QRegularExpression>

namespace {

// Lines for the first pane: BeginLine takes the version caption and SearchOkLine takes the member
// count.
const QString BeginLine = QStringLiteral("----- BEGIN Velmora Tessel.AD Ver:%1 -----");
const QString LoginOkLine = QStringLiteral("----- Login OK -----");
const QString BindOkLine = QStringLiteral("----- Bind OK -----");
const QString SearchOkLine = QStringLiteral("----- Search OK. Found:%1 -----");
const QString NotFoundUsersLine = QStringLiteral(
    "Not found users!!! You most create Group in AD: \"Users\"->\"VelmoraUsers\" and add users to this group.");
const QString LogoutOkLine = QStringLiteral("----- Logout OK -----");
const QString EndLine = QStringLiteral("----- END Velmora Tessel.AD -----");

// These fill empty fields of each record before it is kept or skipped.
const QString DepartmentNotSet = QStringLiteral("Department not set");
const QString BirthNotSet = QStringLiteral("Birth not set");
const QString Active = QStringLiteral("ACTIVE");

void CheckFields(const DirectoryRunFields& fields, bool kerberos)
{
    // Each check below raises VelmoraError before the client is created, so a bad field costs no
    // network traffic.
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

// Its signature fits ApplyRun::FailureText, and it is passed to Apply as the failure text.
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
        // The report comes before the record is taken, whenever the sink's Count() is a multiple
        // of ProgressEvery, so it also fires at 0 for the first entry.
        if (progress_ && Count() % ProgressEvery == 0)
            progress_->SourceRead(Count());
        if (user.Department.isEmpty())
            user.Department = DepartmentNotSet;
        if (user.Birth.isEmpty())
            user.Birth = BirthNotSet;
        // An entry without any of the locked rule's attributes is an
        // enabled person.
        if (user.AccountState.isEmpty())
            user.AccountState = Active;
        // A record without a full name or login is counted as skipped, with its DN in the reason,
        // and is not appended, so it never reaches the plan.
        if (user.FullName.isEmpty() || user.Login.isEmpty()) {
            records_.CountSkipped(user.Login, QStringLiteral("no full name: %1").arg(dn));
            return;
        }
        records_.Append(user, dn);
    }

    SourceRecords& records_;
    RunProgress* progress_;
};

QByteArray PersonFilter(const DirectorySettings& settings, DirectoryKind kind)
{
    // A People filter in the settings replaces the kind's own person filter entirely; it is not
    // combined with it.
    return settings.People.isEmpty() ? RulesOf(kind).PersonFilter : settings.People;
}

JournalSource DirectorySource(const QString& server, const QString& baseDN, const DirectorySettings& settings,
                              DirectoryKind kind)
{
    // The filter text records the person filter with the groups, unchained, plus " (nested)" and
    // the kind. These settings are therefore part of what the journal keeps as the source.
    JournalSource source;
    source.Kind = SourceKindName(SourceKind::Directory);
    source.Server = server;
    source.BaseDN = baseDN;
    const QStringList groups = GroupDns(settings.Group, baseDN);
    source.Group = JoinedGroupDns(groups);
    source.Filter = QString::fromUtf8(DirectoryPeopleFilter(PersonFilter(settings, kind), groups, false));
    if (settings.Nested)
        source.Filter += QStringLiteral(" (nested)");
    source.Filter += QStringLiteral(" (kind %1)").arg(DirectoryKindName(kind));
    return source;
}

QString UnknownKindNotice(const QString& serverUri)
{
    return QStringLiteral("The directory server %1 did not say which kind of server it is: the run speaks to it "
                          "as to Active Directory (ad). Set [AD] DirectoryKind or --directory-kind to choose.")
        .arg(serverUri);
}

QString SkippedMemberNotice(const QString& dn)
{
    return QStringLiteral("Skipped: the member \"%1\" is neither a person nor a group.").arg(dn);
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
    // Zero or a negative value restores the default; it does not mean no timeout.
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

void DirectoryImportRun::SetDirectoryNotice(std::function<void(const QString&)> notice)
{
    directoryNotice_ = std::move(notice);
}

void DirectoryImportRun::ChooseKind(DirectoryClient& client)
{
    kind_ = settings_.Kind;
    // Reset on every call so that the capability of the previous run's server does not carry over.
    activeDirectoryCapability_ = false;
    // A chosen kind other than ad needs nothing from the server; ad asks
    // only whether it may chain nested groups itself.
    if (kind_ != DirectoryKind::Auto) {
        if (kind_ == DirectoryKind::Ad && settings_.Nested)
            activeDirectoryCapability_ = client.ServerIsActiveDirectory();
        return;
    }
    RootDseFacts facts;
    try {
        facts = client.ReadRootDse();
    } catch (const RunCancelled&) {
        throw;
    } catch (const VelmoraError&) {
        // The empty facts go to DetectedDirectoryKind, and the notice below goes out when it
        // reports the kind as unrecognised.
        facts = RootDseFacts{};  // a server that refuses the read: told below
    }
    bool recognised = true;
    kind_ = DetectedDirectoryKind(facts, &recognised);
    activeDirectoryCapability_ = facts.ActiveDirectoryCapability;
    if (!recognised && directoryNotice_)
        directoryNotice_(UnknownKindNotice(client.ServerUri()));
}

void DirectoryImportRun::SearchMembers(DirectoryClient& client, const DirectoryRunFields& fields,
                                       const QList<QByteArray>& attributes, DirectoryEntrySink& entries)
{
    const QStringList groups = GroupDns(settings_.Group, fields.BaseDN);
    const DirectoryKindRules& rules = RulesOf(kind_);
    const QByteArray people = PersonFilter(settings_, kind_);
    bool chain = false;
    bool memberOfSearch = false;
    // With MemberOfSearch rules, a nested run chains on the server only when the server has the
    // capability; otherwise it falls back to the walk. A flat run always uses the filter. For
    // other kinds the filter is used only when MemberOf is set and the rules' transitivity matches
    // Nested.
    if (rules.MemberOfSearch) {
        chain = settings_.Nested && activeDirectoryCapability_;
        memberOfSearch = !settings_.Nested || chain;
    } else {
        memberOfSearch = settings_.MemberOf && settings_.Nested == rules.MemberOfTransitive;
    }
    DirectorySearchRequest request{client.ServerUri(), fields.Login, fields.BaseDN, {}, false, settings_.StartTls,
                                   settings_.Auth == DirectoryAuth::Kerberos, DirectoryKindName(kind_), attributes};
    if (!memberOfSearch) {
        // The walk reads the first group DN itself rather than searching the base DN, and it
        // follows nested groups when Nested is set.
        request.BaseDN = groups.front();
        request.Filter = "(objectClass=*)";
        request.GroupWalk = true;
        if (searchLog_)
            searchLog_(request);
        MemberWalk walk;
        walk.PersonFilter = people;
        walk.Attributes = attributes;
        walk.FollowGroups = settings_.Nested;
        // Members that are neither people nor groups are kept for SkippedMembers and announced one
        // by one as they are met.
        walk.Skipped = [this](const QByteArray& dn) {
            skippedMembers_ << QString::fromUtf8(dn);
            if (directoryNotice_)
                directoryNotice_(SkippedMemberNotice(skippedMembers_.back()));
        };
        WalkGroupMembers(client, groups, fields.BaseDN, walk, entries);
        return;
    }
    // The filter search covers the whole subtree of the base DN, with chain passed on to the
    // filter.
    request.Filter = DirectoryPeopleFilter(people, groups, chain);
    if (searchLog_)
        searchLog_(request);
    // Names the search for the client: VelmoraUsers when no group is configured, otherwise the
    // group DNs.
    const QString what = settings_.Group.isEmpty()
                             ? QStringLiteral("the members of VelmoraUsers")
                             : QStringLiteral("the members of %1").arg(groups.join(QStringLiteral("; ")));
    client.Search(what, fields.BaseDN.toUtf8(), DirectoryClient::Scope::Subtree, request.Filter, attributes, entries);
}

RunResult DirectoryImportRun::Execute(const DirectoryRunFields& fields)
{
    // The synchroniser and ApplyRun live only for this call. A cancel becomes the run's Cancel
    // result, while any other error leaves as it came.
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
        // The lambda keeps the raw progress pointer, so the progress object must outlive the
        // client.
        client.SetCancelCheck([progress] { return progress->CancelRequested(); });
    }
    client.SetTargetHost(fields.Server);
    client.SetUserName(fields.Login);
    client.SetPassword(fields.Password);
    client.SetTimeout(timeoutMs_);
    // A file given through SetTrustedCertificatesFile wins over the settings' CaFile.
    client.SetTrustedCertificatesFile(caFile_.isEmpty() ? settings_.CaFile : caFile_);
    client.SetStartTls(settings_.StartTls);
    client.SetKerberos(settings_.Auth == DirectoryAuth::Kerberos);
    client.SetMemberLimit(settings_.MaxMembers);
    // Clears the last run's lists so that the accessors describe only this run.
    searchReferences_.clear();
    skippedMembers_.clear();
    kind_ = settings_.Kind;  // "auto" until the server has said what it is

    MarkRunStage(RunStage::Reading);
    client.Connect();
    memo1_.AppendLine(LoginOkLine);
    client.Bind();
    memo1_.AppendLine(BindOkLine);
    // Told at most once per run, right after the bind.
    if (client.PasswordSentInClear() && clearTextNotice_)
        clearTextNotice_(ClearTextPasswordNotice(client.ServerUri()));

    ChooseKind(client);
    // Built only after ChooseKind, because it takes the rules of the settled kind and the current
    // time in seconds.
    const DirectoryRecordMap map(RulesOf(kind_), settings_.Attributes, QDateTime::currentSecsSinceEpoch());

    // Each entry becomes its record as it arrives: the entries themselves
    // are never kept.
    SourceRecords records;
    MemberRecords members(records, options_.Progress);
    members.SetRecordMap(map);
    SearchMembers(client, fields, map.Attributes(), members);
    // Only references outside the domain are kept for SearchReferences.
    searchReferences_ = ForeignSearchReferences(client.Referrals());
    memo1_.AppendLine(SearchOkLine.arg(members.Count()));
    // No members is not an error here. The run goes on to the plan, where an empty source that
    // would block anyone trips the guard.
    if (members.Count() == 0)
        memo1_.AppendLine(NotFoundUsersLine);
    // A failed entry ends the run here, after the search lines and before the database is opened.
    members.ThrowFirstFailure();
    // Reports the final count, since the in-search reports come only every ProgressEvery entries.
    if (options_.Progress)
        options_.Progress->SourceRead(members.Count());
    // This is the last cancel check before the database is touched.
    if (run.CancelRequested())
        return run.Cancel();

    run.Begin();
    // A default RunResult is NotStarted, and OpenDatabase has already given its message.
    if (!run.OpenDatabase(fields.DataBase, messages_))
        return {};  // the client closes its connection as it goes
    run.SetSource(DirectorySource(client.ServerUri(), fields.BaseDN, settings_, kind_));
    const RunResult result = run.Apply(records, EntryFailure);
    // NotStarted, Refused and Cancelled results return without unbinding or writing the end lines;
    // only Done and Previewed log out.
    if (result.Outcome != RunOutcome::Done && result.Outcome != RunOutcome::Previewed)
        return result;

    client.Unbind();
    memo1_.AppendLine(LogoutOkLine);
    memo1_.AppendLine(EndLine);
    return result;
}
