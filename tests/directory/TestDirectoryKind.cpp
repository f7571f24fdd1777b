/*
 * Tests how the directory kind is chosen and what each kind changes: the person filter, the login
 * attribute, the requested attributes and the rules that set AccountState. DetectedDirectoryKind
 * turns rootDSE facts into a kind; RulesOf gives that kind's rules; DirectoryRecordMap combines
 * rules, attribute settings and a fixed current time into the list of attributes to request. It
 * also fills record fields from each value. Other tests cover the settings parsers' errors and how
 * a group setting with several DNs is split and turned into one filter.
 */
#include "DirectoryClient.h"
#include "DirectoryEntries.h"
#include "DirectoryKind.h"
#include "DirectoryRecordMap.h"
#include "DirectorySettings.h"
#include "VelmoraError.h"

#include <QDateTime>
#include <QTest>

namespace {

// 2026-06-01 00:00:00 UTC: every expiry below is judged against it.
constexpr qint64 Now = 1780272000;
// The same day as a FILETIME and as days since 1970.
constexpr qint64 NowFileTime = (Now + 11644473600LL) * 10000000LL;
// 1780272000 / 86400 divides exactly, giving 20605 days, so shadowExpire rows can use whole days
// around it.
constexpr qint64 NowDays = Now / 86400;

QStringList Names(const QList<QByteArray>& attributes)
{
    // Decodes the map's attribute names so QCOMPARE can show them as readable strings.
    QStringList names;
    for (const QByteArray& attribute : attributes)
        names << QString::fromUtf8(attribute);
    return names;
}

// The record an entry with these attributes gives (name, value pairs in the
// server's order).
RecUser Filled(const DirectoryRecordMap& map, const QList<std::pair<QByteArray, QByteArray>>& attributes)
{
    // A default RecUser, not a reset one, so a field no attribute touches stays empty.
    RecUser user;
    for (const auto& [name, value] : attributes)
        map.Fill(map.IndexOf(name), "uid=x,dc=test", {QByteArrayView(value)}, user);
    return user;
}

QString SettingsError(const QMap<QString, QString>& ad, const QMap<QString, QString>& attributes)
{
    try {
        // Both parsers get the same path; the first to throw decides the message, so a bad ad
        // section hides any error in the attributes section.
        DirectorySettings::FromSection(ad, QStringLiteral("/etc/velmora/velmora.ini"));
        AttributeSettings::FromSection(attributes, QStringLiteral("/etc/velmora/velmora.ini"));
    } catch (const VelmoraError& error) {
        return error.Message();
    }
    // An empty string means both sections parsed.
    return {};
}

}  // namespace

class TestDirectoryKind : public QObject {
    Q_OBJECT
private slots:
    void AutoTakesTheServersWord_data();
    void AutoTakesTheServersWord();
    void EachKindRequestsItsOwnWords_data();
    void EachKindRequestsItsOwnWords();
    void LockedRules_data();
    void LockedRules();
    void AttributesMapping_data();
    void AttributesMapping();
    void MalformedSettingsNameTheFile_data();
    void MalformedSettingsNameTheFile();
    void SeveralGroups_data();
    void SeveralGroups();
};

void TestDirectoryKind::AutoTakesTheServersWord_data()
{
    QTest::addColumn<bool>("read");
    QTest::addColumn<bool>("capability");
    QTest::addColumn<bool>("samAccountName");
    QTest::addColumn<QString>("vendorName");
    QTest::addColumn<QString>("vendorVersion");
    QTest::addColumn<QStringList>("objectClasses");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("recognised");

    const QStringList openLdap{"top", "OpenLDAProotDSE"};
    // Columns: whether the rootDSE read worked, the AD capability, whether sAMAccountName is
    // known, vendor name and version, object classes, then the expected kind and whether it was
    // recognised.
    QTest::newRow("Active Directory's capability") << true << true << false << "" << "" << QStringList{"top"} << "ad"
                                                   << true;
    // An AD-style schema counts as ad even when the object classes also name OpenLDAP.
    QTest::newRow("an AD-shaped schema on slapd") << true << false << true << "" << "" << openLdap << "ad" << true;
    QTest::newRow("389 DS by its vendor") << true << false << false << "389 Project" << "" << QStringList{"top"}
                                          << "389ds" << true;
    QTest::newRow("389 DS by its version") << true << false << false << "" << "389-Directory/2.3.1 B2023.1"
                                           << QStringList{"top"} << "389ds" << true;
    QTest::newRow("OpenLDAP's rootDSE class") << true << false << false << "" << "" << openLdap << "openldap" << true;
    QTest::newRow("the class in other letter case")
        << true << false << false << "" << "" << QStringList{"openldaprootdse"} << "openldap" << true;
    // Nothing matches, so the kind falls back to ad and the flag reports that it was not
    // recognised.
    QTest::newRow("a server that says nothing") << true << false << false << "" << "" << QStringList{"top"} << "ad"
                                                << false;
    // When the read failed, the facts that would match OpenLDAP are ignored.
    QTest::newRow("a read that failed") << false << false << false << "" << "" << openLdap << "ad" << false;
}

void TestDirectoryKind::AutoTakesTheServersWord()
{
    QFETCH(bool, read);
    QFETCH(bool, capability);
    QFETCH(bool, samAccountName);
    QFETCH(QString, vendorName);
    QFETCH(QString, vendorVersion);
    QFETCH(QStringList, objectClasses);
    QFETCH(QString, kind);
    QFETCH(bool, recognised);
    const RootDseFacts facts{read, capability, samAccountName, vendorName, vendorVersion, objectClasses};
    // Starts at the opposite of the expected answer, so the comparison below passes only if
    // DetectedDirectoryKind wrote the flag.
    bool told = !recognised;
    QCOMPARE(DirectoryKindName(DetectedDirectoryKind(facts, &told)), kind);
    QCOMPARE(told, recognised);
}

void TestDirectoryKind::EachKindRequestsItsOwnWords_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("personFilter");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QStringList>("attributes");

    QStringList ad;
    // The AD row is built from the shared RequestedAttributeNames list, so AD requests exactly
    // what DirectoryEntries matches on.
    for (const char* name : RequestedAttributeNames)
        ad << QString::fromLatin1(name);
    QTest::newRow("ad: today's request and accountExpires")
        << "ad" << "(objectCategory=user)" << "sAMAccountName" << ad;
    // Both LDAP kinds end with cn, which is requested as the FullName fallback when displayName is
    // missing.
    QTest::newRow("openldap") << "openldap" << "(uid=*)" << "uid"
                              << QStringList{"uid",          "givenName",   "sn",   "displayName",
                                             "pwdAccountLockedTime", "departmentNumber", "title", "description",
                                             "roomNumber",   "mail",        "telephoneNumber", "shadowExpire", "cn"};
    QTest::newRow("389ds") << "389ds" << "(uid=*)" << "uid"
                           << QStringList{"uid",           "givenName",  "sn",    "displayName",
                                          "nsAccountLock", "departmentNumber", "title", "description",
                                          "roomNumber",    "mail",       "telephoneNumber", "krbPrincipalExpiration",
                                          "cn"};
}

void TestDirectoryKind::EachKindRequestsItsOwnWords()
{
    QFETCH(QString, kind);
    QFETCH(QString, personFilter);
    QFETCH(QString, login);
    QFETCH(QStringList, attributes);
    // ParseDirectoryKind's result is dereferenced unchecked, so each row must name a known kind.
    const DirectoryKindRules& rules = RulesOf(*ParseDirectoryKind(kind));
    QCOMPARE(QString::fromLatin1(rules.PersonFilter), personFilter);
    // Default attribute settings, so the list is the kind's own; Now fixes the time for expiry
    // rules.
    const DirectoryRecordMap map(rules, AttributeSettings(), Now);
    QCOMPARE(QString::fromLatin1(map.LoginAttribute()), login);
    QCOMPARE(Names(map.Attributes()), attributes);
}

void TestDirectoryKind::LockedRules_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("attribute");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("state");

    QTest::newRow("ad: disabled") << "ad" << QByteArray("userAccountControl") << QByteArray("514") << "BLOCKED";
    QTest::newRow("ad: enabled") << "ad" << QByteArray("userAccountControl") << QByteArray("512") << "ACTIVE";
    // 864000000000 is one day in FILETIME's 100-nanosecond units (86400 × 10^7).
    QTest::newRow("ad: expired yesterday") << "ad" << QByteArray("accountExpires")
                                           << QByteArray::number(NowFileTime - 864000000000LL) << "BLOCKED";
    QTest::newRow("ad: expires tomorrow") << "ad" << QByteArray("accountExpires")
                                          << QByteArray::number(NowFileTime + 864000000000LL) << "ACTIVE";
    // Both 0 and the largest 64-bit value mean the account never expires.
    QTest::newRow("ad: never (0)") << "ad" << QByteArray("accountExpires") << QByteArray("0") << "ACTIVE";
    QTest::newRow("ad: never (largest)") << "ad" << QByteArray("accountExpires")
                                         << QByteArray("9223372036854775807") << "ACTIVE";
    // A lock time of 000001010000Z counts as locked for good; a real date such as the one below is
    // a timed lock-out and stays ACTIVE.
    QTest::newRow("openldap: locked by an administrator")
        << "openldap" << QByteArray("pwdAccountLockedTime") << QByteArray("000001010000Z") << "BLOCKED";
    QTest::newRow("openldap: a timed lock-out") << "openldap" << QByteArray("pwdAccountLockedTime")
                                                << QByteArray("20260101000000Z") << "ACTIVE";
    QTest::newRow("openldap: expired") << "openldap" << QByteArray("shadowExpire") << QByteArray::number(NowDays - 1)
                                       << "BLOCKED";
    // shadowExpire equal to today's day number already counts as expired; only a later day is
    // ACTIVE.
    QTest::newRow("openldap: expires today") << "openldap" << QByteArray("shadowExpire") << QByteArray::number(NowDays)
                                             << "BLOCKED";
    QTest::newRow("openldap: expires tomorrow") << "openldap" << QByteArray("shadowExpire")
                                                << QByteArray::number(NowDays + 1) << "ACTIVE";
    // 0 and -1 are not dates and leave the account ACTIVE.
    QTest::newRow("openldap: shadowExpire 0") << "openldap" << QByteArray("shadowExpire") << QByteArray("0")
                                              << "ACTIVE";
    QTest::newRow("openldap: shadowExpire -1") << "openldap" << QByteArray("shadowExpire") << QByteArray("-1")
                                               << "ACTIVE";
    QTest::newRow("389ds: locked") << "389ds" << QByteArray("nsAccountLock") << QByteArray("TRUE") << "BLOCKED";
    // The boolean form ignores case.
    QTest::newRow("389ds: locked, lower case") << "389ds" << QByteArray("nsAccountLock") << QByteArray("true")
                                               << "BLOCKED";
    QTest::newRow("389ds: unlocked") << "389ds" << QByteArray("nsAccountLock") << QByteArray("false") << "ACTIVE";
    // An expiry earlier than Now blocks the account; a later one leaves it ACTIVE.
    QTest::newRow("389ds: principal expired") << "389ds" << QByteArray("krbPrincipalExpiration")
                                              << QByteArray("20260101000000Z") << "BLOCKED";
    QTest::newRow("389ds: principal valid") << "389ds" << QByteArray("krbPrincipalExpiration")
                                            << QByteArray("20270101000000Z") << "ACTIVE";
    // openldap does not request nsAccountLock, so its value sets nothing and the state stays
    // empty.
    QTest::newRow("another kind's attribute counts for nothing")
        << "openldap" << QByteArray("nsAccountLock") << QByteArray("TRUE") << "";
}

void TestDirectoryKind::LockedRules()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, attribute);
    QFETCH(QByteArray, value);
    QFETCH(QString, state);
    const DirectoryRecordMap map(RulesOf(*ParseDirectoryKind(kind)), AttributeSettings(), Now);
    QCOMPARE(Filled(map, {{attribute, value}}).AccountState, state);
    // A lock holds whichever attribute the server sends first.
    if (state == QLatin1String("BLOCKED")) {
        // An attribute that by itself gives ACTIVE for the same kind: 512 for ad, shadowExpire 0
        // for the others.
        const QByteArray enabled = kind == QLatin1String("ad") ? "userAccountControl" : "shadowExpire";
        const QByteArray enabledValue = kind == QLatin1String("ad") ? "512" : "0";
        // Both orders must stay BLOCKED: an enabling value neither overrides an earlier lock nor
        // blocks a later one from applying.
        QCOMPARE(Filled(map, {{attribute, value}, {enabled, enabledValue}}).AccountState, QStringLiteral("BLOCKED"));
        QCOMPARE(Filled(map, {{enabled, enabledValue}, {attribute, value}}).AccountState, QStringLiteral("BLOCKED"));
    }
}

void TestDirectoryKind::AttributesMapping_data()
{
    QTest::addColumn<QString>("kind");
    // Each entry is one key=value line of the attributes section.
    QTest::addColumn<QStringList>("keys");  // key=value
    QTest::addColumn<QStringList>("attributes");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("fullName");
    QTest::addColumn<QString>("state");

    QTest::newRow("the kind's defaults: displayName, else cn")
        << "openldap" << QStringList{} << QStringList{} << "ann" << "Ann Lee" << "ACTIVE";
    QTest::newRow("an empty value is the default")
        << "openldap" << QStringList{"FullName="} << QStringList{} << "ann" << "Ann Lee" << "ACTIVE";
    // Key names ignore case (fullname). Moving Login to mail puts mail first and drops uid, and
    // naming cn drops displayName.
    QTest::newRow("login from mail, name from cn only")
        << "openldap" << QStringList{"Login=mail", "fullname=cn"}
        << QStringList{"mail", "givenName", "sn", "cn", "pwdAccountLockedTime", "departmentNumber", "title",
                       "description", "roomNumber", "telephoneNumber", "shadowExpire"}
        << "ann@example.test" << "Ann L." << "ACTIVE";
    // none removes the field's attribute from the request entirely.
    QTest::newRow("none leaves a field empty")
        << "openldap" << QStringList{"FullName=none"}
        << QStringList{"uid", "givenName", "sn", "pwdAccountLockedTime", "departmentNumber", "title", "description",
                       "roomNumber", "mail", "telephoneNumber", "shadowExpire"}
        << "ann" << "" << "ACTIVE";
    // A Locked setting replaces both openldap lock attributes with the one given; its value TRUE
    // below blocks the account.
    QTest::newRow("Locked replaces the kind's whole rule")
        << "openldap" << QStringList{"Locked=nsAccountLock:boolean"}
        << QStringList{"uid", "givenName", "sn", "displayName", "nsAccountLock", "departmentNumber", "title",
                       "description", "roomNumber", "mail", "telephoneNumber", "cn"}
        << "ann" << "Ann Lee" << "BLOCKED";
    // An OID is accepted as an attribute name. Locked=none leaves no lock attributes, so the state
    // is empty.
    QTest::newRow("an OID names an attribute")
        << "ad" << QStringList{"Login=0.9.2342.19200300.100.1.1", "Locked=none"}
        << QStringList{"0.9.2342.19200300.100.1.1", "givenName", "sn", "displayName", "department", "title",
                       "description", "physicalDeliveryOfficeName", "mail", "wWWHomePage", "telephoneNumber",
                       "otherTelephone"}
        << "ann" << "Ann Lee" << "";
}

void TestDirectoryKind::AttributesMapping()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, attributes);
    QFETCH(QString, login);
    QFETCH(QString, fullName);
    QFETCH(QString, state);
    QMap<QString, QString> section;
    for (const QString& key : keys)
        section.insert(key.section(u'=', 0, 0), key.section(u'=', 1));
    const AttributeSettings settings = AttributeSettings::FromSection(section, QStringLiteral("velmora.ini"));
    const DirectoryRecordMap map(RulesOf(*ParseDirectoryKind(kind)), settings, Now);
    // An empty list in a row skips the request check and tests only the filled record.
    if (!attributes.isEmpty())
        QCOMPARE(Names(map.Attributes()), attributes);
    // Every candidate attribute is sent, so each row's login, name and state depend only on which
    // attributes its map uses.
    const RecUser user = Filled(map, {{"cn", "Ann L."},
                                      {"uid", "ann"},
                                      {"0.9.2342.19200300.100.1.1", "ann"},
                                      {"displayName", "Ann Lee"},
                                      {"mail", "ann@example.test"},
                                      {"nsAccountLock", "TRUE"},
                                      {"shadowExpire", "0"}});
    QCOMPARE(user.Login, login);
    QCOMPARE(user.FullName, fullName);
    QCOMPARE(user.AccountState, state);
}

void TestDirectoryKind::MalformedSettingsNameTheFile_data()
{
    using Section = QMap<QString, QString>;
    QTest::addColumn<Section>("ad");
    QTest::addColumn<Section>("attributes");
    QTest::addColumn<QString>("key");

    // Keys from the ad section are listed first, those from the attributes section second; the
    // message names whichever key failed.
    QTest::newRow("an unknown kind") << Section{{"DirectoryKind", "novell"}} << Section{} << "DirectoryKind";
    QTest::newRow("a person filter without parentheses") << Section{{"People", "uid=*"}} << Section{} << "People";
    // A filter whose parentheses close early, leaving more text, is refused.
    QTest::newRow("a person filter that ends early") << Section{{"People", "(uid=*))(cn=*"}} << Section{}
                                                     << "People";
    QTest::newRow("MemberOf not a switch") << Section{{"MemberOf", "maybe"}} << Section{} << "MemberOf";
    QTest::newRow("an unknown field") << Section{} << Section{{"Surname", "sn"}} << "Surname";
    QTest::newRow("a name with a space") << Section{} << Section{{"Email", "e mail"}} << "Email";
    QTest::newRow("a name with a filter in it") << Section{} << Section{{"Login", "uid)(cn=*"}} << "Login";
    // Login cannot be none: every record needs a login.
    QTest::newRow("a login of none") << Section{} << Section{{"Login", "none"}} << "Login";
    QTest::newRow("an unknown form") << Section{} << Section{{"Locked", "nsAccountLock:yesno"}} << "Locked";
    // A Locked value needs an attribute and a form separated by ':'.
    QTest::newRow("a form missing") << Section{} << Section{{"Locked", "nsAccountLock"}} << "Locked";
}

void TestDirectoryKind::MalformedSettingsNameTheFile()
{
    using Section = QMap<QString, QString>;
    QFETCH(Section, ad);
    QFETCH(Section, attributes);
    QFETCH(QString, key);
    QCOMPARE(SettingsError(ad, attributes),
             QStringLiteral("/etc/velmora/velmora.ini not correct %1 parameter").arg(key));
}

void TestDirectoryKind::SeveralGroups_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("dns");

    // An empty setting gives the default group CN=VelmoraUsers,CN=Users under the base DN.
    QTest::newRow("none: the default group") << "" << QStringList{"CN=VelmoraUsers,CN=Users,DC=example,DC=test"};
    QTest::newRow("one") << "cn=a,dc=t" << QStringList{"cn=a,dc=t"};
    // Separated by ';' with blanks around each DN trimmed.
    QTest::newRow("two, spaces around") << " cn=a,dc=t ; cn=b,dc=t " << QStringList{"cn=a,dc=t", "cn=b,dc=t"};
    QTest::newRow("an escaped semicolon stays in its DN")
        << "cn=a\\;b,dc=t;cn=c,dc=t" << QStringList{"cn=a\\;b,dc=t", "cn=c,dc=t"};
    QTest::newRow("an escaped backslash before a separator")
        << "cn=a\\\\;cn=c,dc=t" << QStringList{"cn=a\\\\", "cn=c,dc=t"};
}

void TestDirectoryKind::SeveralGroups()
{
    QFETCH(QString, group);
    QFETCH(QStringList, dns);
    QCOMPARE(GroupDns(group, QStringLiteral("DC=example,DC=test")), dns);
    // Joining and splitting again must give the same list. The empty base shows that nothing
    // default is added.
    if (!group.isEmpty())
        QCOMPARE(GroupDns(JoinedGroupDns(dns), QString()), dns);
    // One group keeps today's filter; several are one search together.
    const QByteArray filter = DirectoryPeopleFilter("(uid=*)", dns, false);
    // One DN gives (&(uid=*)(memberOf=...)); several give one OR of memberOf terms inside the same
    // AND.
    QCOMPARE(filter.startsWith(dns.size() == 1 ? "(&(uid=*)(memberOf=" : "(&(uid=*)(|(memberOf="), true);
}

QTEST_GUILESS_MAIN(TestDirectoryKind)
#include "TestDirectoryKind.moc"
