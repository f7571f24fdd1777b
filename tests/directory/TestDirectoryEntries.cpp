/*
 * Tests how directory search results become user records, and the helpers that build the server
 * address and search filter. StoreOne and FeedOne push one entry through the same BeginEntry,
 * AddAttribute, EndEntry sequence: StoreOne into a DirectoryEntries store that FillUserRecord maps
 * later, and FeedOne into a UserRecordSink that maps each entry as it arrives. The mapping tests
 * run every case both ways and require identical fields. Failure tests check that a bad entry's
 * error is kept until ThrowFirstFailure and that the entries after it are still handed on.
 */
#include "DirectoryClient.h"
#include "DirectoryEntries.h"
#include "DirectoryUserRecords.h"
#include "VelmoraError.h"

#include <QTest>

using Attributes = QList<QPair<QByteArray, QByteArrayList>>;

// Registers the list of name and value-list pairs with Qt's meta-type system so QTest data columns
// can hold it; QFETCH needs this.
Q_DECLARE_METATYPE(Attributes)

namespace {

// Stores one entry with the given attributes and reads it back, so that the
// mapping sees exactly what a search would have kept.
DirectoryEntries StoreOne(const QByteArray& dn, const Attributes& attributes)
{
    // A fresh store holds only this entry, so callers read it back as Entry(0).
    DirectoryEntries entries;
    entries.BeginEntry(dn);
    for (const auto& [name, values] : attributes) {
        // AddAttribute takes views, so the owning QByteArrays in attributes must outlive the store
        // that is returned; the callers keep them alive for as long as they read the result.
        std::vector<QByteArrayView> views(values.begin(), values.end());
        entries.AddAttribute(name, views);
    }
    entries.EndEntry();
    return entries;
}

// The records a sink hands on, as a run would keep them.
class TakenRecords : public UserRecordSink {
public:
    // Each record handed on is appended, so users[i] and dns[i] belong to the same entry, in
    // arrival order.
    QList<RecUser> users;
    QStringList dns;

protected:
    // Override of the sink's hook for each completed entry; entries that fail mapping or are
    // discarded never reach it, which is what the failure and discard tests count on.
    void TakeRecord(RecUser& user, const QString& dn) override
    {
        users << user;
        dns << dn;
    }
};

// Feeds one entry to a sink as a search would.
void FeedOne(DirectoryEntrySink& sink, const QByteArray& dn, const Attributes& attributes)
{
    // Same call order as StoreOne, but the sink maps the record inside EndEntry instead of storing
    // raw values.
    sink.BeginEntry(dn);
    for (const auto& [name, values] : attributes) {
        std::vector<QByteArrayView> views(values.begin(), values.end());
        sink.AddAttribute(name, views);
    }
    sink.EndEntry();
}

// The twelve RecUser string fields that Field can look up; the arriving-versus-stored check walks
// all of them, so a field mapped only one way shows up as a mismatch.
const QStringList FieldNames{"Login",    "FirstName",   "LastName", "FullName", "AccountState", "Department",
                             "JobTitle", "Description", "Office",   "Email",    "Birth",        "Telephone"};

RecUser MapOne(const Attributes& attributes)
{
    // The DN is fixed because only the attributes matter here; FillUserRecord gets a view into the
    // store, which must stay alive during the call, as entries does.
    const DirectoryEntries entries = StoreOne("CN=Someone,DC=example,DC=test", attributes);
    RecUser user;
    // Starts from a reset record so fields the entry does not carry come out in their reset state,
    // matching the sink's record for the same entry.
    ResetUserRecord(user);
    FillUserRecord(entries.Entry(0), user);
    return user;
}

// The same entry mapped by a sink as it arrives, after another entry whose
// record the sink's buffers held before.
RecUser MapArriving(const Attributes& attributes)
{
    TakenRecords sink;
    // The earlier entry fills Email, LastName and Telephone (two other numbers). If the sink
    // reused its buffers without clearing them, those values would leak into the second record and
    // differ from the stored mapping.
    FeedOne(sink, "CN=Earlier,DC=example,DC=test",
            {{"mail", {"earlier@example.test"}}, {"sn", {"Earlier"}}, {"otherTelephone", {"1", "2"}}});
    FeedOne(sink, "CN=Someone,DC=example,DC=test", attributes);
    // Throws if either entry failed, which makes the test error out instead of comparing a missing
    // record.
    sink.ThrowFirstFailure();
    // Returns an empty record when the second entry was not the one handed on second, so a dropped
    // or reordered entry makes the field comparison fail.
    return sink.dns.value(1) == QLatin1String("CN=Someone,DC=example,DC=test") ? sink.users[1] : RecUser{};
}

// The error a sink keeps for one entry, after the entries that follow it;
// empty when there was none. The bad entry itself is not handed on.
QString SinkFailure(const QByteArray& dn, const Attributes& attributes)
{
    TakenRecords sink;
    FeedOne(sink, dn, attributes);
    // A valid entry after the bad one shows that a failure does not stop the sink: the later
    // record must still be taken.
    FeedOne(sink, "CN=Later,DC=example,DC=test", {{"sAMAccountName", {"later"}}});
    try {
        sink.ThrowFirstFailure();
    } catch (const VelmoraError& error) {
        // Reports any other set of handed-on DNs in place of the message, so the caller's
        // comparison with the expected error fails and shows what arrived. This includes the bad
        // entry being taken, or the later one being lost.
        if (sink.dns != QStringList{"CN=Later,DC=example,DC=test"})
            return QStringLiteral("records handed on: ") + sink.dns.join(u';');
        return error.Message();
    }
    // No exception means no failure was kept; the empty string then never equals a real error
    // message.
    return {};
}

QString Field(const RecUser& user, const QString& name)
{
    // Maps each field name to the member's address so callers pick a field by string. The name
    // must be one of the twelve listed.
    const QMap<QString, const QString*> fields{
        {"Login", &user.Login},
        {"FirstName", &user.FirstName},
        {"LastName", &user.LastName},
        {"FullName", &user.FullName},
        {"AccountState", &user.AccountState},
        {"Department", &user.Department},
        {"JobTitle", &user.JobTitle},
        {"Description", &user.Description},
        {"Office", &user.Office},
        {"Email", &user.Email},
        {"Birth", &user.Birth},
        {"Telephone", &user.Telephone},
    };
    return *fields.value(name);
}

}  // namespace

class TestDirectoryEntries : public QObject {
    Q_OBJECT
private slots:
    void RequestedNamesMatchWithoutRegardToCase_data();
    void RequestedNamesMatchWithoutRegardToCase();
    void StoreKeepsOrderValuesAndOnlyRequestedAttributes();
    void StoreKeepsEntriesLargerThanABlock();
    void MapsAttributesToRecordFields_data();
    void MapsAttributesToRecordFields();
    void NonIntegerAccountControlNamesEntryAndValue_data();
    void NonIntegerAccountControlNamesEntryAndValue();
    void InvalidUtf8LoginNamesEntry_data();
    void InvalidUtf8LoginNamesEntry();
    void SinkForgetsDiscardedEntries();
    void ServerFieldBecomesUri_data();
    void ServerFieldBecomesUri();
    void InvalidServerFieldIsRefused_data();
    void InvalidServerFieldIsRefused();
    void BaseDnIsDataInTheFilter_data();
    void BaseDnIsDataInTheFilter();
};

void TestDirectoryEntries::RequestedNamesMatchWithoutRegardToCase_data()
{
    // index is the attribute's position in the requested list, or -1 for a name that is not
    // requested.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("index");
    QTest::newRow("as asked") << QByteArray("sAMAccountName") << 0;
    QTest::newRow("upper") << QByteArray("SAMACCOUNTNAME") << 0;
    // Lowered at run time so the row checks an all-lower-case spelling of a requested name.
    QTest::newRow("lower") << QByteArray("otherTelephone").toLower() << 12;
    QTest::newRow("mixed") << QByteArray("WWWHomePage") << 10;
    QTest::newRow("office") << QByteArray("PhysicalDeliveryOfficeName") << 8;
    QTest::newRow("not asked") << QByteArray("objectGUID") << -1;
    // Matching is on the whole name: "mai" is a prefix of "mail" yet gives -1.
    QTest::newRow("prefix only") << QByteArray("mai") << -1;
    // A name carrying an option after ';' does not match the plain requested name.
    QTest::newRow("with option") << QByteArray("displayName;lang-de") << -1;
}

void TestDirectoryEntries::RequestedNamesMatchWithoutRegardToCase()
{
    QFETCH(QByteArray, name);
    QFETCH(int, index);
    QCOMPARE(RequestedAttributeIndex(name), index);
}

void TestDirectoryEntries::StoreKeepsOrderValuesAndOnlyRequestedAttributes()
{
    DirectoryEntries entries;
    // Binary bytes with a zero in the middle prove that values are kept by length, not cut at the
    // first NUL.
    const QByteArray binary("\x00\x01\xff", 3);
    entries.BeginEntry("CN=First,DC=example,DC=test");
    // Values are given out of order ("3","1","2") to prove that the store keeps the server's order
    // and does not sort.
    entries.AddAttribute("otherTelephone", {"3", "1", "2"});
    // objectGUID is not requested, so it is dropped. This leaves three attributes, not four.
    entries.AddAttribute("objectGUID", {binary});
    // An upper-case name with no values is still kept as an attribute with an empty value list.
    entries.AddAttribute("MAIL", {});
    entries.AddAttribute("sn", {binary});
    entries.EndEntry();
    entries.BeginEntry("CN=Second,DC=example,DC=test");
    // An entry with no attributes still counts and keeps its DN.
    entries.EndEntry();

    QCOMPARE(entries.Count(), 2);
    const DirectoryEntryView first = entries.Entry(0);
    QCOMPARE(first.Dn, QByteArrayView("CN=First,DC=example,DC=test"));
    // 3u because the unrequested objectGUID is not stored.
    QCOMPARE(first.Attributes.size(), 3u);
    // Index holds the requested-attribute position, compared here through the attribute enum
    // values.
    QCOMPARE(first.Attributes[0].Index, int(AttributeOtherTelephone));
    QCOMPARE(first.Attributes[0].Values.size(), 3u);
    QCOMPARE(first.Attributes[0].Values[0], QByteArrayView("3"));
    QCOMPARE(first.Attributes[0].Values[2], QByteArrayView("2"));
    QCOMPARE(first.Attributes[1].Index, int(AttributeMail));
    QVERIFY(first.Attributes[1].Values.empty());
    QCOMPARE(first.Attributes[2].Index, int(AttributeSn));
    QCOMPARE(first.Attributes[2].Values[0].toByteArray(), binary);
    const DirectoryEntryView second = entries.Entry(1);
    QCOMPARE(second.Dn, QByteArrayView("CN=Second,DC=example,DC=test"));
    QVERIFY(second.Attributes.empty());
}

void TestDirectoryEntries::StoreKeepsEntriesLargerThanABlock()
{
    DirectoryEntries entries;
    // A 3 MiB value in the middle entry checks that a value bigger than the store's block is kept
    // whole. The entries on either side check that it does not overwrite or shift their data.
    const QByteArray big(3 * 1024 * 1024, 'x');
    for (int i = 0; i < 3; ++i) {
        entries.BeginEntry(QByteArray::number(i));
        entries.AddAttribute("description", {i == 1 ? QByteArrayView(big) : QByteArrayView("small")});
        entries.EndEntry();
    }
    QCOMPARE(entries.Count(), 3);
    QCOMPARE(entries.Entry(0).Attributes[0].Values[0], QByteArrayView("small"));
    QCOMPARE(entries.Entry(1).Attributes[0].Values[0].size(), big.size());
    QCOMPARE(entries.Entry(1).Dn, QByteArrayView("1"));
    QCOMPARE(entries.Entry(2).Attributes[0].Values[0], QByteArrayView("small"));
}

void TestDirectoryEntries::MapsAttributesToRecordFields_data()
{
    QTest::addColumn<Attributes>("attributes");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    // Each row maps one entry and reads one field. The test then also compares all twelve fields
    // between the stored and arriving paths.
    QTest::newRow("login, first value only") << Attributes{{"sAMAccountName", {"alee", "other"}}} << "Login"
                                             << "alee";
    QTest::newRow("given name") << Attributes{{"givenName", {"Ann"}}} << "FirstName"
                                << "Ann";
    QTest::newRow("surname") << Attributes{{"sn", {"Lee"}}} << "LastName"
                             << "Lee";
    QTest::newRow("display name, UTF-8") << Attributes{{"displayName", {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"}}}
                                         << "FullName" << QStringLiteral("Иван");
    QTest::newRow("title") << Attributes{{"title", {"Engineer"}}} << "JobTitle"
                           << "Engineer";
    QTest::newRow("description") << Attributes{{"description", {"Key"}}} << "Description"
                                 << "Key";
    QTest::newRow("office") << Attributes{{"physicalDeliveryOfficeName", {"R1"}}} << "Office"
                            << "R1";
    QTest::newRow("mail") << Attributes{{"mail", {"a@b.test"}}} << "Email"
                          << "a@b.test";
    // wWWHomePage feeds the Birth field; the value is passed through as text.
    QTest::newRow("home page is the birth date") << Attributes{{"wWWHomePage", {"1980-02-03"}}} << "Birth"
                                                 << "1980-02-03";
    QTest::newRow("names in other case") << Attributes{{"DISPLAYNAME", {"Ann Lee"}}} << "FullName"
                                         << "Ann Lee";
    // Every double quote is removed and the rest is kept: The "Best" ""Team becomes The Best Team.
    QTest::newRow("department quotes removed") << Attributes{{"department", {"The \"Best\" \"\"Team"}}} << "Department"
                                               << "The Best Team";
    QTest::newRow("department, first value only") << Attributes{{"Department", {"Sales", "Other"}}} << "Department"
                                                  << "Sales";
    // Telephone joins the main number and each other number with ", ".
    QTest::newRow("main and two other numbers")
        << Attributes{{"telephoneNumber", {"100"}}, {"otherTelephone", {"101", "102"}}} << "Telephone"
        << "100, 101, 102";
    // With no main number the join still starts with the separator, so one other number 101 gives
    // ", 101".
    QTest::newRow("other number alone") << Attributes{{"otherTelephone", {"101"}}} << "Telephone"
                                        << ", 101";
    // A telephoneNumber that arrives after otherTelephone resets the field to the main number, so
    // the earlier 101 and 102 are lost.
    QTest::newRow("main number sent after others replaces them")
        << Attributes{{"otherTelephone", {"101", "102"}}, {"telephoneNumber", {"100"}}} << "Telephone"
        << "100";
    QTest::newRow("main number, first value only") << Attributes{{"telephoneNumber", {"100", "200"}}} << "Telephone"
                                                   << "100";
    // Traced: "1" gives ", 1"; TELEPHONENUMBER resets the field to "100"; the later "2","3" append
    // ", 2, 3", giving "100, 2, 3". Name case does not matter.
    QTest::newRow("others around the main number")
        << Attributes{{"otherTelephone", {"1"}}, {"TELEPHONENUMBER", {"100"}}, {"othertelephone", {"2", "3"}}}
        << "Telephone"
        << "100, 2, 3";
    // 512 has bit 2 clear, so ACTIVE.
    QTest::newRow("account enabled (512)") << Attributes{{"userAccountControl", {"512"}}} << "AccountState"
                                           << "ACTIVE";
    // 514 is 512 + 2, with bit 2 set, so BLOCKED.
    QTest::newRow("account disabled (514)") << Attributes{{"userAccountControl", {"514"}}} << "AccountState"
                                            << "BLOCKED";
    QTest::newRow("disabled bit alone") << Attributes{{"userAccountControl", {"2"}}} << "AccountState"
                                        << "BLOCKED";
    // 66048 is 65536 + 512; bit 2 is clear, so ACTIVE despite the extra flag.
    QTest::newRow("password never expires (66048)") << Attributes{{"userAccountControl", {"66048"}}} << "AccountState"
                                                    << "ACTIVE";
    // 66050 is 65536 + 512 + 2; bit 2 is set, so BLOCKED. The name also has a capital U.
    QTest::newRow("disabled, password never expires (66050)")
        << Attributes{{"UserAccountControl", {"66050"}}} << "AccountState"
        << "BLOCKED";
    // Without userAccountControl, AccountState stays empty, not ACTIVE.
    QTest::newRow("no account control") << Attributes{{"sn", {"Lee"}}} << "AccountState"
                                        << "";
    // A second mail with no values leaves the first value in place instead of clearing the field.
    QTest::newRow("attribute without values keeps the field")
        << Attributes{{"mail", {"a@b.test"}}, {"mail", {}}} << "Email"
        << "a@b.test";
    QTest::newRow("attribute sent twice: the later one counts")
        << Attributes{{"title", {"First"}}, {"Title", {"Second"}}} << "JobTitle"
        << "Second";
    // cn is not requested, and displayName with an option does not match displayName, so FullName
    // stays empty.
    QTest::newRow("attributes not asked for are ignored")
        << Attributes{{"cn", {"X"}}, {"displayName;lang-de", {"Y"}}} << "FullName"
        << "";
    // Outside the login, invalid UTF-8 is decoded with the replacement character instead of
    // failing.
    QTest::newRow("invalid UTF-8 becomes the replacement character")
        << Attributes{{"sn", {"L\xff"}}} << "LastName" << QStringLiteral("L\uFFFD");
    // Expected via QString::fromUtf8 itself, so the mapping must decode exactly as Qt does for a
    // truncated final sequence.
    QTest::newRow("a sequence cut at the end too")
        << Attributes{{"sn", {"Lee\xd0"}}} << "LastName" << QString::fromUtf8("Lee\xd0");
    // A leading byte-order mark stays in the decoded value as U+FEFF; it is not stripped.
    QTest::newRow("a byte-order mark is kept") << Attributes{{"givenName",
                                                              {"\xef\xbb\xbf"
                                                               "Ann"}}}
                                               << "FirstName" << QStringLiteral("\uFEFFAnn");
    // The other-numbers join decodes each value on its own, so a bad second value becomes one
    // replacement character after ", ".
    QTest::newRow("other numbers, UTF-8") << Attributes{{"otherTelephone", {"\xd0\xbd\xd0\xb5\xd1\x82", "\xff"}}}
                                          << "Telephone" << QStringLiteral(", нет, \uFFFD");
}

void TestDirectoryEntries::MapsAttributesToRecordFields()
{
    QFETCH(Attributes, attributes);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    const RecUser stored = MapOne(attributes);
    QCOMPARE(Field(stored, field), expected);
    // Mapped while it arrives, the entry gives the same record.
    const RecUser arriving = MapArriving(attributes);
    // FieldNames covers every field, so this also catches differences in fields the row does not
    // set.
    for (const QString& name : FieldNames)
        QCOMPARE(Field(arriving, name), Field(stored, name));
}

void TestDirectoryEntries::NonIntegerAccountControlNamesEntryAndValue_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("letters") << QByteArray("abc");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("trailing letter") << QByteArray("512x");
    QTest::newRow("leading blank") << QByteArray(" 512");
    // 4294967810 is 2^32 + 514. Cut to 32 bits it would read as a disabled account, so it must be
    // rejected instead.
    QTest::newRow("beyond 32 bits") << QByteArray("4294967810");
    QTest::newRow("sign alone") << QByteArray("-");
}

void TestDirectoryEntries::NonIntegerAccountControlNamesEntryAndValue()
{
    QFETCH(QByteArray, value);
    // StoreOne keeps the raw value, so the failure comes only from FillUserRecord.
    const DirectoryEntries entries = StoreOne("CN=Bad Flags,DC=example,DC=test", {{"userAccountControl", {value}}});
    RecUser user;
    try {
        FillUserRecord(entries.Entry(0), user);
        // Reached only if FillUserRecord did not throw.
        QFAIL("no error for a userAccountControl that is not an integer");
    } catch (const VelmoraError& error) {
        // The message must name the entry's DN, the quoted raw value and the attribute, so the bad
        // entry can be found in the directory.
        QVERIFY2(error.Message().contains(QStringLiteral("CN=Bad Flags,DC=example,DC=test")),
                 qPrintable(error.Message()));
        // The value appears between double quotes; for the empty row that is just "".
        QVERIFY2(error.Message().contains(u'"' + QString::fromUtf8(value) + u'"'), qPrintable(error.Message()));
        QVERIFY(error.Message().contains(QStringLiteral("userAccountControl")));
        // A sink raises the same error once the search has ended.
        QCOMPARE(SinkFailure("CN=Bad Flags,DC=example,DC=test", {{"userAccountControl", {value}}}), error.Message());
    }
}

void TestDirectoryEntries::InvalidUtf8LoginNamesEntry_data()
{
    QTest::addColumn<QByteArray>("login");
    // Two logins that would both decode to "ann\uFFFD".
    QTest::newRow("lone continuation byte") << QByteArray("ann\x80");
    QTest::newRow("truncated sequence") << QByteArray("ann\xC3");
    // An overlong two-byte form is invalid UTF-8 even though each byte looks like a lead and
    // continuation pair.
    QTest::newRow("overlong slash") << QByteArray("ann\xC0\xAF");
    // An encoded surrogate half is also rejected.
    QTest::newRow("surrogate") << QByteArray("ann\xED\xA0\x80");
}

void TestDirectoryEntries::InvalidUtf8LoginNamesEntry()
{
    QFETCH(QByteArray, login);
    // The login, unlike other fields, must fail instead of decoding with a replacement character.
    // Otherwise two different byte strings could map to one login.
    const DirectoryEntries entries = StoreOne("CN=Ann Bytes,DC=example,DC=test", {{"sAMAccountName", {login}}});
    RecUser user;
    try {
        FillUserRecord(entries.Entry(0), user);
        QFAIL("a login that is not UTF-8 was taken");
    } catch (const VelmoraError& error) {
        // Here the DN is checked with its surrounding quotes.
        QVERIFY2(error.Message().contains(QStringLiteral("\"CN=Ann Bytes,DC=example,DC=test\"")),
                 qPrintable(error.Message()));
        QVERIFY(error.Message().contains(QStringLiteral("not valid UTF-8")));
        QCOMPARE(SinkFailure("CN=Ann Bytes,DC=example,DC=test", {{"sAMAccountName", {login}}}), error.Message());
    }
    // A valid non-ASCII login is taken as it is.
    const DirectoryEntries valid =
        StoreOne("CN=Ann,DC=example,DC=test", {{"sAMAccountName", {QByteArray("ann\xC3\xA9")}}});
    // user is reused after the failed fill, so this also shows that a successful fill sets Login.
    FillUserRecord(valid.Entry(0), user);
    QCOMPARE(user.Login, QStringLiteral("ann\u00e9"));
}

// An entry dropped before its end (a group met by the walk) leaves no
// record and no error behind.
void TestDirectoryEntries::SinkForgetsDiscardedEntries()
{
    TakenRecords sink;
    // Fed by hand because FeedOne always ends the entry; DiscardEntry replaces EndEntry.
    sink.BeginEntry("CN=Group,DC=example,DC=test");
    // An account-control value that would fail mapping, so a kept error would show up when
    // ThrowFirstFailure runs.
    sink.AddAttribute("userAccountControl", {"not a number"});
    sink.AddAttribute("sAMAccountName", {"group"});
    sink.DiscardEntry();
    FeedOne(sink, "CN=Ann,DC=example,DC=test", {{"sAMAccountName", {"ann"}}});
    // Must not throw: the discarded entry's bad value leaves no failure behind.
    sink.ThrowFirstFailure();
    // Count() on the sink is one, as is the test's own DN list, so the discarded entry was neither
    // counted nor handed on.
    QCOMPARE(sink.Count(), 1);
    QCOMPARE(sink.dns, QStringList{"CN=Ann,DC=example,DC=test"});
    QCOMPARE(sink.users.front().Login, QStringLiteral("ann"));
}

void TestDirectoryEntries::ServerFieldBecomesUri_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("uri");
    // A bare host gets the ldap scheme and port 389.
    QTest::newRow("address") << "192.0.2.10"
                             << "ldap://192.0.2.10:389";
    QTest::newRow("host name") << "dc1.example.test"
                               << "ldap://dc1.example.test:389";
    // Spaces and tabs around the value are trimmed first.
    QTest::newRow("blanks around") << "  dc1.example.test \t"
                                   << "ldap://dc1.example.test:389";
    QTest::newRow("host and port") << "dc1:3268"
                                   << "ldap://dc1:3268";
    QTest::newRow("ldap URI") << "ldap://dc1.example.test"
                              << "ldap://dc1.example.test:389";
    // The scheme is lower-cased and the trailing slash dropped; the given port 1389 is kept.
    QTest::newRow("ldap URI with port and slash") << "LDAP://dc1:1389/"
                                                  << "ldap://dc1:1389";
    // ldaps without a port gets 636.
    QTest::newRow("ldaps URI") << "ldaps://dc1.example.test"
                               << "ldaps://dc1.example.test:636";
    QTest::newRow("ldaps URI with port") << "ldaps://dc1:3269"
                                         << "ldaps://dc1:3269";
    QTest::newRow("IPv6 in brackets") << "[::1]"
                                      << "ldap://[::1]:389";
    QTest::newRow("IPv6 with port") << "[2001:db8::5]:1389"
                                    << "ldap://[2001:db8::5]:1389";
    // An IPv6 address without brackets gets them added before the port is appended. In a URI, a
    // bare IPv6 is refused instead.
    QTest::newRow("bare IPv6") << "2001:db8::5"
                               << "ldap://[2001:db8::5]:389";
    QTest::newRow("ldaps IPv6") << "ldaps://[::1]:1636"
                                << "ldaps://[::1]:1636";
}

void TestDirectoryEntries::ServerFieldBecomesUri()
{
    QFETCH(QString, server);
    QFETCH(QString, uri);
    QCOMPARE(DirectoryServerUri(server), uri);
}

void TestDirectoryEntries::InvalidServerFieldIsRefused_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("empty") << "";
    // Valid ports are 1 to 65535, so 0 and 65536 are both refused.
    QTest::newRow("port zero") << "dc1:0";
    QTest::newRow("port too large") << "dc1:65536";
    QTest::newRow("port not a number") << "dc1:ldap";
    QTest::newRow("empty port") << "dc1:";
    QTest::newRow("other scheme") << "http://dc1";
    // A URI may carry only scheme, host and port; a DN, filter or user part is refused.
    QTest::newRow("URI with a DN") << "ldap://dc1/DC=example,DC=test";
    QTest::newRow("URI with a filter") << "ldap://dc1/??sub?(objectClass=*)";
    QTest::newRow("user in URI") << "ldap://admin@dc1";
    QTest::newRow("blank inside") << "dc 1";
    QTest::newRow("unclosed bracket") << "[::1";
    QTest::newRow("bare IPv6 in URI") << "ldap://::1";
    QTest::newRow("text after bracket") << "[::1]x";
    QTest::newRow("not an address in brackets") << "[dc1]";
    // A space between two names is refused like any inner blank, so only one server can be named.
    QTest::newRow("two servers") << "dc1 dc2";
}

void TestDirectoryEntries::InvalidServerFieldIsRefused()
{
    QFETCH(QString, server);
    try {
        DirectoryServerUri(server);
        QFAIL("accepted");
    } catch (const VelmoraError& error) {
        // Every refusal quotes the value exactly as given, before trimming.
        QVERIFY2(error.Message().contains(u'"' + server + u'"'), qPrintable(error.Message()));
    }
}

void TestDirectoryEntries::BaseDnIsDataInTheFilter_data()
{
    QTest::addColumn<QString>("baseDN");
    QTest::addColumn<QByteArray>("filter");
    // The filter is users whose memberOf equals CN=VelmoraUsers,CN=Users, followed by the base DN.
    QTest::newRow("plain") << "DC=example,DC=test"
                           << QByteArray(
                                  "(&(objectCategory=user)(memberOf=CN=VelmoraUsers,CN=Users,DC=example,DC=test))");
    // Filter-special characters in the DN are written as backslash and two hex digits, following
    // the LDAP filter string rules: ( as \28, ) as \29, * as \2A.
    QTest::newRow("asterisk and parentheses")
        << "OU=Team (B)*,DC=example,DC=test"
        << QByteArray(
               "(&(objectCategory=user)(memberOf=CN=VelmoraUsers,CN=Users,OU=Team \\28B\\29\\2A,"
               "DC=example,DC=test))");
    // The DN's own escaping backslash is itself escaped to \5C, while the comma after it stays as
    // it is.
    QTest::newRow("backslash") << "OU=a\\,b,DC=test"
                               << QByteArray(
                                      "(&(objectCategory=user)(memberOf=CN=VelmoraUsers,CN=Users,"
                                      "OU=a\\5C,b,DC=test))");
    // A NUL character inside the DN becomes \00 instead of ending the string.
    QTest::newRow("NUL") << QString("DC=a") + QChar(0) + "b"
                         << QByteArray("(&(objectCategory=user)(memberOf=CN=VelmoraUsers,CN=Users,DC=a\\00b))");
    // Every parenthesis and asterisk of the injected text is escaped, so the whole thing stays one
    // memberOf value and the filter keeps its shape.
    QTest::newRow("an attempt to close the filter")
        << "DC=x))(|(objectClass=*"
        << QByteArray(
               "(&(objectCategory=user)(memberOf=CN=VelmoraUsers,CN=Users,DC=x\\29\\29\\28|\\28objectClass="
               "\\2A))");
}

void TestDirectoryEntries::BaseDnIsDataInTheFilter()
{
    QFETCH(QString, baseDN);
    QFETCH(QByteArray, filter);
    QCOMPARE(DirectoryMembersFilter(baseDN), filter);
}

QTEST_GUILESS_MAIN(TestDirectoryEntries)
#include "TestDirectoryEntries.moc"
