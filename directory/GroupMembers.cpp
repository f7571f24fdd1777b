#include "GroupMembers.h"

#include "DirectoryClient.h"
#include "DirectoryEntries.h"

#include <ldap.h>

#include <QList>
#include <QSet>

#include <algorithm>
#include <array>
#include <deque>

namespace {

// The person filter of the one search, plus the kinds of group a member can be.
constexpr auto MemberFilter =
    "(|(objectCategory=user)(objectClass=group)(objectClass=groupOfNames)(objectClass=groupOfUniqueNames))";
constexpr std::array<const char*, 3> GroupClasses{"group", "groupOfNames", "groupOfUniqueNames"};

bool IsGroupClass(QByteArrayView value)
{
    return std::any_of(GroupClasses.begin(), GroupClasses.end(), [value](const char* name) {
        return value.compare(QByteArrayView(name), Qt::CaseInsensitive) == 0;
    });
}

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

// Sends people to the run's store and groups to the walk.
class MemberSorter : public DirectoryEntrySink {
public:
    MemberSorter(DirectoryEntries& people, std::deque<QByteArray>& groups)
        : people_(people),
          groups_(groups)
    {
    }
    void BeginEntry(QByteArrayView dn) override
    {
        dn_ = dn.toByteArray();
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
            groups_.push_back(dn_);
        } else {
            people_.EndEntry();
        }
    }

private:
    DirectoryEntries& people_;
    std::deque<QByteArray>& groups_;
    QByteArray dn_;
    bool isGroup_ = false;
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

void WalkGroupMembers(DirectoryClient& client, const QString& groupDN, DirectoryEntries& result)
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
        QList<QByteArray> fresh;
        for (QByteArray& member : ReadMemberValues(client, what, level)) {
            QByteArray key = DirectoryDnKey(member);
            if (!seen.contains(key)) {
                seen.insert(std::move(key));
                fresh << std::move(member);
            }
        }
        // Counted as they are met: a server with endless groups ends here.
        if (client.MemberLimit() > 0 && seen.size() - 1 > client.MemberLimit())
            client.ThrowMemberLimit(what);
        std::deque<QByteArray> groups;
        MemberSorter sorter(result, groups);
        client.ReadEach(what, fresh, MemberFilter, attributes, sorter);
        level = QList<QByteArray>(std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    }
}
