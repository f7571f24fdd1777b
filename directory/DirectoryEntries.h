#pragma once

#include "BlockArena.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The attributes a run on Active Directory asks for, in the order they are
// sent (DirectoryRecordMap::ActiveDirectory() makes the same list).
inline constexpr std::array<const char*, 14> RequestedAttributeNames{
    "sAMAccountName", "givenName",          "sn",
    "displayName",    "userAccountControl", "department",
    "title",          "description",        "physicalDeliveryOfficeName",
    "mail",           "wWWHomePage",        "telephoneNumber",
    "otherTelephone", "accountExpires"};

enum RequestedAttribute : int {
    AttributeSamAccountName,
    AttributeGivenName,
    AttributeSn,
    AttributeDisplayName,
    AttributeUserAccountControl,
    AttributeDepartment,
    AttributeTitle,
    AttributeDescription,
    AttributePhysicalDeliveryOfficeName,
    AttributeMail,
    AttributeWwwHomePage,
    AttributeTelephoneNumber,
    AttributeOtherTelephone,
    AttributeAccountExpires,
};

// Index of a requested attribute whose name equals `name` without regard to
// letter case, or -1 for any other attribute.
int RequestedAttributeIndex(QByteArrayView name);

// One attribute of a stored entry: which requested attribute it is and its
// values as the server sent them (octets, not yet decoded).
struct DirectoryAttributeView {
    int Index = -1;
    std::vector<QByteArrayView> Values;
};

// One stored entry; the views point into the store and live as long as it.
struct DirectoryEntryView {
    QByteArrayView Dn;
    std::vector<DirectoryAttributeView> Attributes;  // in the order the server sent them
};

// Where a search puts the entries it receives, one at a time:
// BeginEntry, any number of AddAttribute, then EndEntry (or DiscardEntry,
// for an entry that turned out not to be wanted). The DN and the values
// point into the server's answer: the DN stays valid until the entry ends,
// the values for the call only.
class DirectoryEntrySink {
public:
    virtual ~DirectoryEntrySink() = default;
    virtual void BeginEntry(QByteArrayView dn) = 0;
    virtual void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) = 0;
    virtual void EndEntry() = 0;
    // Ends the entry as if it had never begun.
    virtual void DiscardEntry() = 0;
};

// The entries of a search, kept compactly: a run of 100,000 members must fit
// in a few times the size of their text, so entries are packed into large
// blocks instead of one allocation per value. Only the requested attributes
// are kept (unrequested ones are dropped as they arrive); their order, and the
// order of their values, is kept as the server sent them.
class DirectoryEntries : public DirectoryEntrySink {
public:
    DirectoryEntries();
    ~DirectoryEntries() override;
    DirectoryEntries(DirectoryEntries&&) noexcept;
    DirectoryEntries& operator=(DirectoryEntries&&) noexcept;

    // Building one entry: BeginEntry, any number of AddAttribute, EndEntry.
    void BeginEntry(QByteArrayView dn) override;
    // Values are copied; an attribute that is not requested is ignored.
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) override;
    void EndEntry() override;
    void DiscardEntry() override;

    qsizetype Count() const;
    DirectoryEntryView Entry(qsizetype index) const;

    // Bytes held for the entries (for the benchmark's figures).
    qsizetype StoredBytes() const;

    void Clear();

private:
    using Location = BlockArena<char>::Place;

    BlockArena<char> blocks_;
    std::vector<Location> entries_;
    QByteArray pending_;  // the entry being built
    std::uint32_t pendingAttributes_ = 0;
    bool building_ = false;
};
