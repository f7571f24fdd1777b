#include "GroupMembers.h"

#include "DirectoryClient.h"
#include "DirectoryEntries.h"

#include <ldap.h>

#include <QList>
#include <QSet>

#include <algorithm>
#include <array>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace {

// The person filter of the one search, plus the kinds of group a member can be.
constexpr auto MemberFilter =
    "(|(objectCategory=user)(objectClass=group)(objectClass=groupOfNames)(objectClass=groupOfUniqueNames))";
constexpr std::array<const char*, 3> GroupClasses{"group", "groupOfNames", "groupOfUniqueNames"};

// Members asked for in one search. A server tests each entry against the
// filter's alternatives one by one (slapd checks the reader's access for
// each), so the cost of a batch grows with its square; a search costs as
// much as several such tests.
constexpr qsizetype BatchSize = 16;
// Members looked up before those not found are read by DN.
constexpr qsizetype ChunkSize = 64 * BatchSize;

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

// The member values of group entries. Active Directory sends a large
// group's values in ranges ("member;range=0-1499"); the groups whose last
// range did not end in "*" are kept with the first value of their next one.
class MemberValues : public DirectoryEntrySink {
public:
    void BeginEntry(QByteArrayView dn) override { dn_ = dn.toByteArray(); }
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) override
    {
        static constexpr QByteArrayView rangePrefix("member;range=");
        if (name.compare(QByteArrayView("member"), Qt::CaseInsensitive) == 0) {
            Append(values);
        } else if (name.size() > rangePrefix.size()
                   && name.first(rangePrefix.size()).compare(rangePrefix, Qt::CaseInsensitive) == 0) {
            Append(values);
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
    void Append(const std::vector<QByteArrayView>& values)
    {
        for (const QByteArrayView& value : values)
            dns << value.toByteArray();
    }

    QByteArray dn_;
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
    QList<QByteArray> Missing() const
    {
        QList<QByteArray> missing;
        for (qsizetype i = 0; i < count_; ++i) {
            if (!taken_[static_cast<std::size_t>(i)])
                missing << members_[i].dn;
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

// Passes every entry on, counting them.
class EntryCounter : public DirectoryEntrySink {
public:
    explicit EntryCounter(DirectoryEntrySink& next)
        : next_(next)
    {
    }
    void BeginEntry(QByteArrayView dn) override
    {
        ++count;
        next_.BeginEntry(dn);
    }
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) override
    {
        next_.AddAttribute(name, values);
    }
    void EndEntry() override { next_.EndEntry(); }
    void DiscardEntry() override { next_.DiscardEntry(); }

    qsizetype count = 0;

private:
    DirectoryEntrySink& next_;
};

// The member values of a level of groups, read several groups at a time;
// the rest of a group sent in ranges is asked for range by range.
QList<QByteArray> ReadMemberValues(DirectoryClient& client, const QString& what, const QList<QByteArray>& groups)
{
    MemberValues values;
    client.ReadEach(what, groups, "(objectClass=*)", {QByteArray("member")}, values);
    while (!values.unfinished.empty()) {
        const auto [group, low] = values.unfinished.back();
        values.unfinished.pop_back();
        const QByteArray range = "member;range=" + QByteArray::number(low) + "-*";
        client.ReadEach(what, {group}, "(objectClass=*)", {range}, values);
    }
    return values.dns;
}

QByteArray BatchFilter(const Member* members, qsizetype count)
{
    QByteArray filter = QByteArray("(&(|");
    for (qsizetype i = 0; i < count; ++i)
        filter += "(entryDN=" + EscapedFilterOctets(members[i].dn) + ')';
    // The DNs first: a server that narrows the candidates by the first
    // part of an and-filter then never lists every person.
    return filter + ')' + MemberFilter + ')';
}

// Reads the members (people and groups), looked up in batches chunk by
// chunk, then by DN what the lookups did not bring. Once a chunk's lookups
// brought nothing of what the reads by DN found, the server does not know
// entryDN: the rest is read by DN only.
void ReadMembers(DirectoryClient& client, const QString& what, const QByteArray& base,
                 const std::vector<Member>& members, const QList<QByteArray>& attributes, DirectoryEntrySink& result)
{
    bool lookups = !base.isEmpty();
    for (std::size_t first = 0; first < members.size(); first += ChunkSize) {
        const qsizetype count = std::min<qsizetype>(ChunkSize, static_cast<qsizetype>(members.size() - first));
        const Member* chunk = members.data() + first;
        BatchPicker picker(chunk, count, result);
        if (lookups) {
            QList<QByteArray> filters;
            for (qsizetype batch = 0; batch < count; batch += BatchSize)
                filters << BatchFilter(chunk + batch, std::min(BatchSize, count - batch));
            client.LookupEach(what, base, filters, attributes, picker);
        }
        const QList<QByteArray> missing = picker.Missing();
        if (missing.isEmpty())
            continue;
        EntryCounter fallback(result);
        client.ReadEach(what, missing, MemberFilter, attributes, fallback);
        lookups = lookups && (picker.TakenCount() > 0 || fallback.count == 0);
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
    const QString what = QStringLiteral("the members of %1").arg(groupDN);
    QList<QByteArray> attributes;
    for (const char* name : RequestedAttributeNames)
        attributes << QByteArray(name);
    attributes << QByteArray("objectClass");

    // Level by level, so that the requests of a level go out together.
    QSet<QByteArray> seen{DirectoryDnKey(groupDN.toUtf8())};
    QList<QByteArray> level{groupDN.toUtf8()};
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
        if (client.MemberLimit() > 0 && seen.size() - 1 > client.MemberLimit())
            client.ThrowMemberLimit(what);
        std::deque<QByteArray> groups;
        MemberSorter sorter(result, groups);
        ReadMembers(client, what, baseDN.toUtf8(), fresh, attributes, sorter);
        level = QList<QByteArray>(std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    }
}
