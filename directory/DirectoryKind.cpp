/*
 * Holds the rules that differ between directory servers: which filter marks a person, how group
 * members are found, which attributes fill each record field and which attributes mark a locked
 * account. Active Directory, OpenLDAP and 389 DS each get one rules object, built on first use.
 * The two inetOrgPerson kinds share one field mapping and differ only in their lock attributes and
 * in transitive memberOf. Kinds and field keys are also spelled here for the settings file, and a
 * kind is chosen from rootDSE facts.
 */
#include "DirectoryKind.h"

namespace {

using F = RecordField;

// Turns a field into its slot in the Fields array; this works because RecordField counts from zero
// without gaps.
constexpr std::size_t At(RecordField field)
{
    return static_cast<std::size_t>(field);
}

// Fields every kind fills from the same attributes.
void CommonFields(DirectoryKindRules& rules)
{
    rules.Fields[At(F::FirstName)] = {"givenName"};
    rules.Fields[At(F::LastName)] = {"sn"};
    rules.Fields[At(F::JobTitle)] = {"title"};
    rules.Fields[At(F::Description)] = {"description"};
    rules.Fields[At(F::Email)] = {"mail"};
    rules.Fields[At(F::Telephone)] = {"telephoneNumber"};
}

DirectoryKindRules ActiveDirectoryRules()
{
    DirectoryKindRules rules;
    rules.Kind = DirectoryKind::Ad;
    rules.Name = "ad";
    rules.PersonFilter = "(objectCategory=user)";
    rules.MemberOfSearch = true;
    CommonFields(rules);
    rules.Fields[At(F::Login)] = {"sAMAccountName"};
    rules.Fields[At(F::FullName)] = {"displayName"};
    rules.Fields[At(F::Department)] = {"department"};
    rules.Fields[At(F::Office)] = {"physicalDeliveryOfficeName"};
    rules.Fields[At(F::Birth)] = {"wWWHomePage"};
    rules.Fields[At(F::OtherTelephone)] = {"otherTelephone"};
    rules.Locked = {{"userAccountControl", LockForm::AccountControl}, {"accountExpires", LockForm::FileTime}};
    return rules;
}

// inetOrgPerson people with uid logins, as OpenLDAP and 389 DS hold them.
DirectoryKindRules InetOrgPersonRules(DirectoryKind kind, const char* name)
{
    DirectoryKindRules rules;
    rules.Kind = kind;
    rules.Name = name;
    rules.PersonFilter = "(uid=*)";
    CommonFields(rules);
    rules.Fields[At(F::Login)] = {"uid"};
    // displayName is tried first, and cn fills the full name only where displayName is missing.
    rules.Fields[At(F::FullName)] = {"displayName", "cn"};
    rules.Fields[At(F::Department)] = {"departmentNumber"};
    rules.Fields[At(F::Office)] = {"roomNumber"};
    return rules;
}

DirectoryKindRules OpenLdapRules()
{
    DirectoryKindRules rules = InetOrgPersonRules(DirectoryKind::OpenLdap, "openldap");
    rules.Locked = {{"pwdAccountLockedTime", LockForm::AdminLock}, {"shadowExpire", LockForm::Days}};
    return rules;
}

DirectoryKindRules Ds389Rules()
{
    DirectoryKindRules rules = InetOrgPersonRules(DirectoryKind::Ds389, "389ds");
    // Only 389 DS sets MemberOfTransitive, and neither inetOrgPerson kind uses MemberOfSearch.
    rules.MemberOfTransitive = true;
    rules.Locked = {{"nsAccountLock", LockForm::Boolean}, {"krbPrincipalExpiration", LockForm::GeneralizedTime}};
    return rules;
}

// The keys follow RecordField's order, so FieldKeys[At(field)] is that field's key, and the array
// size ties the list to RecordFieldCount.
constexpr std::array<const char*, RecordFieldCount> FieldKeys{
    "Login", "FirstName", "LastName", "FullName", "Department", "JobTitle",
    "Description", "Office", "Email", "Birth", "Telephone", "OtherTelephone"};

}  // namespace

const DirectoryKindRules& RulesOf(DirectoryKind kind)
{
    // Each rules object is built on the first call and then shared, so callers hold references
    // into these statics.
    static const DirectoryKindRules ad = ActiveDirectoryRules();
    static const DirectoryKindRules openLdap = OpenLdapRules();
    static const DirectoryKindRules ds389 = Ds389Rules();
    switch (kind) {
    case DirectoryKind::OpenLdap:
        return openLdap;
    case DirectoryKind::Ds389:
        return ds389;
    // Auto, Ad and any value outside the enum all get Active Directory's rules.
    case DirectoryKind::Auto:
    case DirectoryKind::Ad:
        break;
    }
    return ad;
}

QString DirectoryKindName(DirectoryKind kind)
{
    return kind == DirectoryKind::Auto ? QStringLiteral("auto") : QString::fromLatin1(RulesOf(kind).Name);
}

std::optional<DirectoryKind> ParseDirectoryKind(const QString& text)
{
    // Matching ignores case and surrounding space: " OpenLDAP " gives OpenLdap, and any other word
    // gives nullopt.
    const QString word = text.trimmed().toLower();
    for (const DirectoryKind kind : {DirectoryKind::Auto, DirectoryKind::Ad, DirectoryKind::OpenLdap,
                                     DirectoryKind::Ds389}) {
        if (word == DirectoryKindName(kind))
            return kind;
    }
    return std::nullopt;
}

QString RecordFieldKey(RecordField field)
{
    return QString::fromLatin1(FieldKeys[At(field)]);
}

DirectoryKind DetectedDirectoryKind(const RootDseFacts& facts, bool* recognised)
{
    if (recognised)
        *recognised = true;
    // The checks run in this order. Active Directory's markers win even on a server that also
    // names another vendor; 389 DS is recognised next by vendor name or version prefix, and
    // OpenLDAP last by its rootDSE object class.
    if (facts.Read && (facts.ActiveDirectoryCapability || facts.SchemaDefinesSamAccountName))
        return DirectoryKind::Ad;
    if (facts.Read
        && (facts.VendorName == QLatin1String("389 Project")
            || facts.VendorVersion.startsWith(QLatin1String("389-Directory/"))))
        return DirectoryKind::Ds389;
    if (facts.Read && facts.ObjectClasses.contains(QStringLiteral("OpenLDAProotDSE"), Qt::CaseInsensitive))
        return DirectoryKind::OpenLdap;
    // A failed read or an unknown server still yields Ad, with `recognised` set to false for the
    // caller to report.
    if (recognised)
        *recognised = false;
    return DirectoryKind::Ad;
}
