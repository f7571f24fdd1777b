#pragma once

#include "ApplyRun.h"
#include "DirectorySettings.h"
#include "RunOutputs.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class DirectoryClient;
class DirectoryEntrySink;

// What the directory run is given, as the window's fields hold it (or the
// command's options).
struct DirectoryRunFields {
    QString VersionText;  // the program's version caption, for the first line (the window's Label1 shows it)
    QString Server;       // the directory server (field SrvIP)
    QString Login;
    QString Password;  // never written to a pane, message or error text
    QString BaseDN;
    QString DataBase;  // the user database's path or URI (field FilenameEdit2)
};

// The search a run is about to send (after a successful bind), for a
// starter that logs it. Never holds the password.
struct DirectorySearchRequest {
    QString ServerUri;
    QString Login;
    QString BaseDN;
    QByteArray Filter;
    // The walk of nested groups: BaseDN is the group, read with its members
    // (scope base, attribute member) rather than searched.
    bool GroupWalk = false;
    bool StartTls = false;
    bool Kerberos = false;
    QString Kind;                   // the directory's kind in use ("ad", "openldap", "389ds")
    QList<QByteArray> Attributes;  // the attributes requested of each person
};

// One click on Run in VelmoraTesselAD: connect, bind and search the directory
// for the members of VelmoraUsers, then plan, check and apply them with the
// directory variant of the synchroniser. Errors leave Execute as
// VelmoraError.
//
// Nothing is written before the whole answer is in: a failed connect, a
// refused bind, a search that does not end in success or an entry that
// cannot be read ends the run before the database is opened.
class DirectoryImportRun {
public:
    DirectoryImportRun(LogPane& memo1, LogPane& memo2, MessageNotifier& messages, RunOptions options = {});
    RunResult Execute(const DirectoryRunFields& fields);

    // Longest wait for the directory's network (connect, TLS, each answer);
    // 60 seconds unless a test shortens it.
    void SetNetworkTimeout(int milliseconds);
    // CA bundle that ldaps:// servers are checked against; empty (the
    // default) means the system's trust store.
    void SetTrustedCertificatesFile(const QString& path);
    // Called right before the search is sent.
    void SetSearchLog(std::function<void(const DirectorySearchRequest&)> log);
    // Which group, nested or not, StartTLS, Kerberos, the member limit (the
    // [AD] settings and the command's options); the default is the window's
    // own run. Its CAFile counts where SetTrustedCertificatesFile gave none.
    void SetDirectorySettings(const DirectorySettings& settings);
    // Called once, after the bind, when the password went to the server over
    // a connection without TLS; never a pane line.
    void SetClearTextNotice(std::function<void(const QString&)> notice);
    // Called for what the run tells its starter beside the panes: a server
    // whose kind could not be told, each member that is neither a person
    // nor a group.
    void SetDirectoryNotice(std::function<void(const QString&)> notice);
    // The kind of directory the last run spoke to (Auto when it ended
    // before the server said what it is).
    DirectoryKind KindInUse() const { return kind_; }
    // The DNs of the last run's members that were neither people nor groups.
    const QStringList& SkippedMembers() const { return skippedMembers_; }
    // The search references of the last run's search that point outside
    // the domain (Active Directory's own partitions left out); never followed.
    const QStringList& SearchReferences() const { return searchReferences_; }

private:
    RunResult Execute(const DirectoryRunFields& fields, ApplyRun& run);
    void ChooseKind(DirectoryClient& client);
    void SearchMembers(DirectoryClient& client, const DirectoryRunFields& fields, const QList<QByteArray>& attributes,
                       DirectoryEntrySink& entries);

    LogPane& memo1_;
    LogPane& memo2_;
    MessageNotifier& messages_;
    RunOptions options_;
    int timeoutMs_;
    QString caFile_;
    std::function<void(const DirectorySearchRequest&)> searchLog_;
    DirectorySettings settings_;
    std::function<void(const QString&)> clearTextNotice_;
    QStringList searchReferences_;
    std::function<void(const QString&)> directoryNotice_;
    DirectoryKind kind_ = DirectoryKind::Auto;
    bool activeDirectoryCapability_ = false;
    QStringList skippedMembers_;
};

// The notice of a password sent without TLS to the server.
QString ClearTextPasswordNotice(const QString& serverUri);
// The references that name another domain: Active Directory's DomainDnsZones,
// ForestDnsZones and Configuration partitions, which every search of a
// domain's root meets, are not among them.
QStringList ForeignSearchReferences(const QStringList& references);
