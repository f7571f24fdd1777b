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

// The member values of one group entry. Active Directory sends a large
// group's values in ranges ("member;range=0-1499"); the next range is asked
// for until one ends in "*".
class MemberValues : public DirectoryEntrySink {
public:
    void BeginEntry(QByteArrayView) override {}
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
            if (high != "*" && ok && last + 1 > nextLow)
                nextLow = last + 1;
            else
                nextLow = -1;
        }
    }
    void EndEntry() override {}

    QList<QByteArray> dns;
    qint64 nextLow = -1;  // the first value of the next range, or -1: all read

private:
    void Append(const std::vector<QByteArrayView>& values)
    {
        for (const QByteArrayView& value : values)
            dns << value.toByteArray();
    }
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

QList<QByteArray> ReadMemberValues(DirectoryClient& client, const QString& what, const QByteArray& groupDn)
{
    MemberValues values;
    client.ReadEach(what, {groupDn}, "(objectClass=*)", {QByteArray("member")}, values);
    while (values.nextLow >= 0) {
        const QByteArray range = "member;range=" + QByteArray::number(values.nextLow) + "-*";
        values.nextLow = -1;
        client.ReadEach(what, {groupDn}, "(objectClass=*)", {range}, values);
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

    QSet<QByteArray> seen;
    std::deque<QByteArray> groups{groupDN.toUtf8()};
    seen.insert(DirectoryDnKey(groups.front()));
    while (!groups.empty()) {
        const QByteArray group = groups.front();
        groups.pop_front();
        QList<QByteArray> fresh;
        for (QByteArray& member : ReadMemberValues(client, what, group)) {
            QByteArray key = DirectoryDnKey(member);
            if (!seen.contains(key)) {
                seen.insert(std::move(key));
                fresh << std::move(member);
            }
        }
        // Counted as they are met: a server with endless groups ends here.
        if (client.MemberLimit() > 0 && seen.size() - 1 > client.MemberLimit())
            client.ThrowMemberLimit(what);
        MemberSorter sorter(result, groups);
        client.ReadEach(what, fresh, MemberFilter, attributes, sorter);
    }
}
