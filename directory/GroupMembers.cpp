#include "GroupMembers.h"

#include "DirectoryClient.h"
#include "DirectoryEntries.h"
#include "VelmoraError.h"

#include <ldap.h>

#include <QHash>
#include <QList>
#include <QSet>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace {

// The kinds of group a member can be.
constexpr auto GroupFilter = "(objectClass=group)(objectClass=groupOfNames)(objectClass=groupOfUniqueNames)";
constexpr std::array<const char*, 3> GroupClasses{"group", "groupOfNames", "groupOfUniqueNames"};

// Members asked for in one search. A server tests each entry against the
// filter's alternatives one by one (slapd checks the reader's access for
// each), so the cost of a batch grows with its square; a search costs as
// much as several such tests.
constexpr qsizetype BatchSize = 16;
// Members looked up before those not found are read by DN.
constexpr qsizetype ChunkSize = 64 * BatchSize;

[[noreturn]] void ThrowEndlessRanges(const DirectoryClient& client, const QByteArray& group, const QByteArray& range)
{
    throw VelmoraError(QStringLiteral("Reading the members of %1 from %2 was stopped: the server answered %3 with a "
                                      "range it had sent before or one that does not advance, so the reading "
                                      "would never end.")
                           .arg(QString::fromUtf8(group), client.ServerUri(), QString::fromUtf8(range)));
}

bool IsGroupClass(QByteArrayView value)
{
    return std::any_of(GroupClasses.begin(), GroupClasses.end(), [value](const char* name) {
        return value.compare(QByteArrayView(name), Qt::CaseInsensitive) == 0;
    });
}

std::string_view View(QByteArrayView bytes)
{
    return {bytes.data(), static_cast<std::size_t>(bytes.size())};
}

// A member to read: its DN as a group names it, and its DirectoryDnKey.
struct Member {
    QByteArray dn;
    QByteArray key;
};

// The member values of group entries: member, and uniqueMember without its
// optional "#'...'B" UID. Active Directory sends a large group's values in
// ranges ("member;range=0-1499"); the groups whose last range did not end
// in "*" are kept with the first value of their next one. Values are
// counted against the member limit as they arrive, per group and in all,
// so that a server that sends without end is stopped at once.
class MemberValues : public DirectoryEntrySink {
public:
    explicit MemberValues(const DirectoryClient& client)
        : client_(client)
    {
    }
    void BeginEntry(QByteArrayView dn) override { dn_ = dn.toByteArray(); }
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) override
    {
        static constexpr QByteArrayView rangePrefix("member;range=");
        if (name.compare(QByteArrayView("member"), Qt::CaseInsensitive) == 0) {
            Append(values, false);
        } else if (name.compare(QByteArrayView("uniqueMember"), Qt::CaseInsensitive) == 0) {
            Append(values, true);
        } else if (name.size() > rangePrefix.size()
                   && name.first(rangePrefix.size()).compare(rangePrefix, Qt::CaseInsensitive) == 0) {
            Append(values, false);
            const QByteArray range = name.sliced(rangePrefix.size()).toByteArray();
            const QByteArray high = range.mid(range.indexOf('-') + 1);
            bool ok = false;
            const qint64 last = high.toLongLong(&ok);
            if (high != "*" && ok && last >= 0)
                unfinished.push_back({dn_, last + 1});
        }
    }
    void EndEntry() override {}
    void DiscardEntry() override {}

    QList<QByteArray> dns;
    std::vector<std::pair<QByteArray, qint64>> unfinished;  // group, first value of its next range

private:
    void Append(const std::vector<QByteArrayView>& values, bool unique)
    {
        const qint64 limit = client_.MemberLimit();
        qint64& inGroup = perGroup_[dn_];
        inGroup += static_cast<qint64>(values.size());
        total_ += static_cast<qint64>(values.size());
        if (limit > 0 && (inGroup > limit || total_ > limit))
            client_.ThrowMemberLimit(QStringLiteral("the members of %1").arg(QString::fromUtf8(dn_)));
        for (const QByteArrayView& value : values)
            dns << (unique ? WithoutUid(value) : value).toByteArray();
    }
    // "cn=x,dc=y#'0101'B" names cn=x,dc=y (RFC 4517's Name and Optional UID).
    static QByteArrayView WithoutUid(QByteArrayView value)
    {
        const qsizetype hash = value.lastIndexOf('#');
        if (hash < 0 || !value.endsWith("'B") || value.size() < hash + 4 || value[hash + 1] != '\'')
            return value;
        return value.first(hash);
    }

    const DirectoryClient& client_;
    QByteArray dn_;
    QHash<QByteArray, qint64> perGroup_;
    qint64 total_ = 0;
};

// Sends people to the run and groups to the walk.
class MemberSorter : public DirectoryEntrySink {
public:
    MemberSorter(DirectoryEntrySink& people, std::deque<QByteArray>& groups)
        : people_(people),
          groups_(groups)
    {
    }
    void BeginEntry(QByteArrayView dn) override
    {
        dn_ = dn;
        isGroup_ = false;
        people_.BeginEntry(dn);
    }
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) override
    {
        if (name.compare(QByteArrayView("objectClass"), Qt::CaseInsensitive) == 0)
            isGroup_ = isGroup_ || std::any_of(values.begin(), values.end(), IsGroupClass);
        people_.AddAttribute(name, values);  // keeps the requested ones only
    }
    void EndEntry() override
    {
        if (isGroup_) {
            people_.DiscardEntry();
            groups_.push_back(dn_.toByteArray());
        } else {
            people_.EndEntry();
        }
    }
    void DiscardEntry() override { people_.DiscardEntry(); }

private:
    DirectoryEntrySink& people_;
    std::deque<QByteArray>& groups_;
    QByteArrayView dn_;
    bool isGroup_ = false;
};

// Passes on the entries of a batch's search that are among the batch's
// members, each once, and notes which came; anything else is dropped.
class BatchPicker : public DirectoryEntrySink {
public:
    BatchPicker(const Member* members, qsizetype count, DirectoryEntrySink& next)
        : members_(members),
          count_(count),
          taken_(static_cast<std::size_t>(count), false),
          next_(next)
    {
        for (qsizetype i = 0; i < count; ++i)
            byDn_.emplace(View(members[i].dn), i);
    }
    void BeginEntry(QByteArrayView dn) override
    {
        const qsizetype index = Find(dn);
        passing_ = index >= 0 && !taken_[static_cast<std::size_t>(index)];
        if (!passing_)
            return;
        taken_[static_cast<std::size_t>(index)] = true;
        ++takenCount_;
        next_.BeginEntry(dn);
    }
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) override
    {
        if (passing_)
            next_.AddAttribute(name, values);
    }
    void EndEntry() override
    {
        if (passing_)
            next_.EndEntry();
        passing_ = false;
    }
    void DiscardEntry() override
    {
        if (passing_)
            next_.DiscardEntry();
        passing_ = false;
    }

    qsizetype TakenCount() const { return takenCount_; }
    // The members the search did not bring.
    std::vector<Member> Missing() const
    {
        std::vector<Member> missing;
        for (qsizetype i = 0; i < count_; ++i) {
            if (!taken_[static_cast<std::size_t>(i)])
                missing.push_back(members_[i]);
        }
        return missing;
    }

private:
    // Servers send a DN as the group names it, as a rule; any other
    // spelling is matched by its key.
    qsizetype Find(QByteArrayView dn)
    {
        if (const auto exact = byDn_.find(View(dn)); exact != byDn_.end())
            return exact->second;
        if (byKey_.empty()) {
            for (qsizetype i = 0; i < count_; ++i)
                byKey_.emplace(View(members_[i].key), i);
        }
        const QByteArray key = DirectoryDnKey(dn);
        const auto found = byKey_.find(View(key));
        return found == byKey_.end() ? -1 : found->second;
    }

    const Member* members_;
    qsizetype count_;
    std::vector<bool> taken_;
    qsizetype takenCount_ = 0;
    DirectoryEntrySink& next_;
    std::unordered_map<std::string_view, qsizetype> byDn_;
    std::unordered_map<std::string_view, qsizetype> byKey_;
    bool passing_ = false;
};

// The member values of a level of groups, read several groups at a time;
// the rest of a group sent in ranges is asked for range by range. A range
// sequence that does not advance, or comes back to a range it sent, ends
// the walk: it would never end by itself.
QList<QByteArray> ReadMemberValues(DirectoryClient& client, const QString& what, const QList<QByteArray>& groups)
{
    MemberValues values(client);
    client.ReadEach(what, groups, "(objectClass=*)", {QByteArray("member"), QByteArray("uniqueMember")}, values);
    QSet<QByteArray> asked;
    while (!values.unfinished.empty()) {
        const auto [group, low] = values.unfinished.back();
        values.unfinished.pop_back();
        const QByteArray range = "member;range=" + QByteArray::number(low) + "-*";
        if (asked.contains(group + '\0' + range))
            ThrowEndlessRanges(client, group, range);
        asked.insert(group + '\0' + range);
        client.ReadEach(what, {group}, "(objectClass=*)", {range}, values);
        if (!values.unfinished.empty() && values.unfinished.back().first == group
            && values.unfinished.back().second <= low)
            ThrowEndlessRanges(client, group, range);
    }
    return values.dns;
}

QByteArray BatchFilter(const Member* members, qsizetype count, const QByteArray& memberFilter)
{
    QByteArray filter = QByteArray("(&(|");
    for (qsizetype i = 0; i < count; ++i)
        filter += "(entryDN=" + EscapedFilterOctets(members[i].dn) + ')';
    // The DNs first: a server that narrows the candidates by the first
    // part of an and-filter then never lists every person.
    return filter + ')' + memberFilter + ')';
}

// Reads the members (people and groups), looked up in batches chunk by
// chunk, then by DN what the lookups did not bring. Once a chunk's lookups
// brought nothing of what the reads by DN found, the server does not know
// entryDN: the rest is read by DN only. What neither brought is skipped.
void ReadMembers(DirectoryClient& client, const QString& what, const QByteArray& base,
                 const std::vector<Member>& members, const QByteArray& memberFilter,
                 const QList<QByteArray>& attributes, DirectoryEntrySink& result,
                 const std::function<void(const QByteArray&)>& skipped)
{
    bool lookups = !base.isEmpty();
    for (std::size_t first = 0; first < members.size(); first += ChunkSize) {
        const qsizetype count = std::min<qsizetype>(ChunkSize, static_cast<qsizetype>(members.size() - first));
        const Member* chunk = members.data() + first;
        BatchPicker picker(chunk, count, result);
        if (lookups) {
            QList<QByteArray> filters;
            for (qsizetype batch = 0; batch < count; batch += BatchSize)
                filters << BatchFilter(chunk + batch, std::min(BatchSize, count - batch), memberFilter);
            client.LookupEach(what, base, filters, attributes, picker);
        }
        const std::vector<Member> missing = picker.Missing();
        if (missing.empty())
            continue;
        QList<QByteArray> dns;
        for (const Member& member : missing)
            dns << member.dn;
        BatchPicker fallback(missing.data(), static_cast<qsizetype>(missing.size()), result);
        client.ReadEach(what, dns, memberFilter, attributes, fallback);
        lookups = lookups && (picker.TakenCount() > 0 || fallback.TakenCount() == 0);
        if (skipped) {
            for (const Member& member : fallback.Missing())
                skipped(member.dn);
        }
    }
}

}  // namespace

QByteArray DirectoryDnKey(QByteArrayView dn)
{
    const QByteArray text = dn.toByteArray();
    char* normalized = nullptr;
    QByteArray key;
    if (ldap_dn_normalize(text.constData(), LDAP_DN_FORMAT_LDAP, &normalized, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS
        && normalized) {
        key = QByteArray(normalized);
        ldap_memfree(normalized);
    } else {
        key = text;  // not a DN libldap can parse: compared as written
    }
    return QString::fromUtf8(key).toCaseFolded().toUtf8();
}

void WalkGroupMembers(DirectoryClient& client, const QString& groupDN, const QString& baseDN,
                      DirectoryEntrySink& result)
{
    MemberWalk walk;
    walk.PersonFilter = "(objectCategory=user)";
    for (const char* name : RequestedAttributeNames)
        walk.Attributes << QByteArray(name);
    WalkGroupMembers(client, {groupDN}, baseDN, walk, result);
}

void WalkGroupMembers(DirectoryClient& client, const QStringList& groupDNs, const QString& baseDN,
                      const MemberWalk& walk, DirectoryEntrySink& result)
{
    const QString what = QStringLiteral("the members of %1").arg(groupDNs.join(QStringLiteral("; ")));
    QList<QByteArray> attributes = walk.Attributes;
    attributes << QByteArray("objectClass");
    const QByteArray memberFilter = "(|" + walk.PersonFilter + GroupFilter + ')';

    // Level by level, so that the requests of a level go out together.
    QSet<QByteArray> seen;
    QList<QByteArray> level;
    for (const QString& group : groupDNs) {
        seen.insert(DirectoryDnKey(group.toUtf8()));
        level << group.toUtf8();
    }
    const qsizetype roots = seen.size();
    while (!level.isEmpty()) {
        std::vector<Member> fresh;
        for (QByteArray& dn : ReadMemberValues(client, what, level)) {
            QByteArray key = DirectoryDnKey(dn);
            if (!seen.contains(key)) {
                seen.insert(key);
                fresh.push_back({std::move(dn), std::move(key)});
            }
        }
        // Counted as they are met: a server with endless groups ends here.
        if (client.MemberLimit() > 0 && seen.size() - roots > client.MemberLimit())
            client.ThrowMemberLimit(what);
        std::deque<QByteArray> groups;
        MemberSorter sorter(result, groups);
        ReadMembers(client, what, baseDN.toUtf8(), fresh, memberFilter, attributes, sorter, walk.Skipped);
        if (!walk.FollowGroups)
            break;
        level = QList<QByteArray>(std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    }
}
