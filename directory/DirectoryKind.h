#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// The kinds of directory server a run speaks to, each in its own words.
// Auto asks the server once per run (see DetectedDirectoryKind).
enum class DirectoryKind { Auto, Ad, OpenLdap, Ds389 };

// The record fields a directory attribute can fill, in the order of the
// [Attributes] keys.
enum class RecordField {
    Login,
    FirstName,
    LastName,
    FullName,
    Department,
    JobTitle,
    Description,
    Office,
    Email,
    Birth,
    Telephone,
    OtherTelephone,
};
inline constexpr int RecordFieldCount = 12;

// How one attribute's value tells that an account is locked.
enum class LockForm {
    AccountControl,  // Active Directory's userAccountControl: the ACCOUNTDISABLE bit (2)
    FileTime,        // 100 ns since 1601-01-01 UTC in the past; 0 and 9223372036854775807: never
    AdminLock,       // ppolicy's pwdAccountLockedTime of 000001010000Z (a timed lock-out ends by itself)
    Days,            // days since 1970-01-01 in the past; 0 or less: never
    Boolean,         // TRUE in any letter case
    GeneralizedTime  // a generalized time in the past
};

struct LockRule {
    QByteArray Attribute;
    LockForm Form = LockForm::Boolean;
    bool operator==(const LockRule&) const = default;
};

// What differs from one kind of server to the next. Attribute lists give the
// attribute first and then the ones that fill the field where it is missing.
// The anchor (the immutable id people keep across renames) has its place here
// too, for the kinds that will need one.
struct DirectoryKindRules {
    DirectoryKind Kind = DirectoryKind::Ad;
    const char* Name = "";
    QByteArray PersonFilter;  // a member of the group is a person when it matches
    // Direct members by one memberOf= search (Active Directory keeps it for
    // direct members); otherwise the group's own member values are read.
    bool MemberOfSearch = false;
    // The server's memberOf holds nested members too (so [AD] MemberOf=yes
    // serves Nested=yes runs, not direct ones).
    bool MemberOfTransitive = false;
    std::array<QList<QByteArray>, RecordFieldCount> Fields;
    QList<LockRule> Locked;
};

const DirectoryKindRules& RulesOf(DirectoryKind kind);
// "ad", "openldap", "389ds" ("auto" for Auto).
QString DirectoryKindName(DirectoryKind kind);
// The name as the settings file and the option spell it; nothing for others.
std::optional<DirectoryKind> ParseDirectoryKind(const QString& text);
// The [Attributes] key of a field.
QString RecordFieldKey(RecordField field);

// What the rootDSE (and, where needed, the subschema) said.
struct RootDseFacts {
    bool Read = false;  // false: the read failed
    bool ActiveDirectoryCapability = false;
    bool SchemaDefinesSamAccountName = false;
    QString VendorName;
    QString VendorVersion;
    QStringList ObjectClasses;
};

// The kind `auto` takes for the facts. An AD-shaped schema on any server is
// Active Directory's kind, so that such servers keep today's request.
// `recognised` is false when nothing in the facts named a kind (the run says so).
DirectoryKind DetectedDirectoryKind(const RootDseFacts& facts, bool* recognised = nullptr);
