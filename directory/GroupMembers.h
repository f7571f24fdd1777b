#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class DirectoryClient;
class DirectoryEntrySink;

// The people in a group at any depth, for servers without Active
// Directory's in-chain rule: reads the group's member values (in ranges
// where the server splits them), follows the members that are groups, each
// group once (so cycles end), and reads the people among the members with
// the attributes of a run. A DN reached twice is read once; members that
// are neither people nor groups, and member values that name no entry, are
// passed over. The people are those the one-search filter would take
// ((objectCategory=user) unless the walk says otherwise), and go to `result` as they arrive.
//
// The members are read in batches: one search under baseDN for the entries
// whose entryDN (RFC 5020) is among a batch's, then a read by DN of each
// member the batch did not bring (outside baseDN, or a server without
// entryDN, which then is asked by DN only). Raises VelmoraError as the
// client's searches do, and when more members than the client's member
// limit are met.
void WalkGroupMembers(DirectoryClient& client, const QString& groupDN, const QString& baseDN,
                      DirectoryEntrySink& result);

// What a walk takes and how far it goes.
struct MemberWalk {
    QByteArray PersonFilter;  // a member that matches it is a person
    QList<QByteArray> Attributes;  // the run's attributes of a person
    bool FollowGroups = true;  // false: the direct members only
    // Told each member that is neither a person nor a group (or names no entry).
    std::function<void(const QByteArray& dn)> Skipped;
};

// The same from several groups at once (their members together, each
// once), with the person rule and the attributes of the run's kind. Member
// values, uniqueMember's too, count against the client's member limit as
// they arrive, per group and in all.
void WalkGroupMembers(DirectoryClient& client, const QStringList& groupDNs, const QString& baseDN,
                      const MemberWalk& walk, DirectoryEntrySink& result);

// A DN as a key that is the same for every spelling of it (letter case,
// spaces, escapes), for telling entries apart; never shown.
QByteArray DirectoryDnKey(QByteArrayView dn);
