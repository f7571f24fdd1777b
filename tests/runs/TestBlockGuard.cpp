// The block guard: the limit's forms, when it trips, and what it asks.

#include "AccountSnapshot.h"
#include "BlockGuard.h"
#include "IniFile.h"
#include "RunPlan.h"
#include "SourceRecords.h"
#include "StartupEnvironment.h"
#include "VelmoraError.h"

#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

// Builds one snapshot row from plain strings. CanUpdate stays text so the tests can feed it "yes",
// "YES", "No", "maybe" or a null string; in CountsOnlyNewlyBlockedAccounts, "maybe" and "YES"
// count as updatable and "No" and null do not.
SnapshotAccount Account(const QString& login, const QString& fullName, const QString& state, const QString& canUpdate)
{
    SnapshotAccount account;
    account.Login = login;
    account.FullName = fullName;
    account.AccountState = state;
    account.CanUpdate = canUpdate;
    return account;
}

// A snapshot, the source records applied to it and the plan they make; the
// source updates every login it names (the decisions of a database that
// knows them all).
struct GuardFixture {
    AccountSnapshot snapshot;
    SourceRecords records;
    RunPlan plan;

    // Appends one source record with the login spelled as given, so a caller can pass another case
    // and check that the plan still finds the snapshot's account.
    void Keep(const QString& login, const QString& state = QStringLiteral("ACTIVE"))
    {
        RecUser user;
        user.Login = login;
        user.AccountState = state;
        records.Append(user, QString());
    }
    // Calls run in the order the plan needs: Start over the snapshot and records, one AddAccount
    // per record with the snapshot's spellings of its login, then Finish. The returned reference
    // is to the member plan, so it lives only as long as the fixture; PlanKeeping returns a copy
    // for that reason.
    const RunPlan& Plan(qsizetype skipped, qsizetype accepted)
    {
        plan.Start(snapshot, records, SynchroniserPolicy::Directory);
        for (qsizetype i = 0; i < records.Count(); ++i) {
            const QString login = records.Text(i, SourceRecords::Login).toString();
            plan.AddAccount(i, login, {false, false, snapshot.Spellings(login)});
        }
        plan.Finish(skipped, accepted);
        return plan;
    }
};

// A plan over `blockable` active accounts that the tools may update (and
// one they may not), of which the source keeps `kept`; `accepted` source
// records in all.
RunPlan PlanKeeping(int blockable, int kept, int accepted)
{
    // The "fixed" account is never blockable because its CanUpdate is "no", so the plan's
    // Blockable comes out equal to `blockable`.
    GuardFixture fixture;
    fixture.snapshot.AddAccountRow(
        Account(QStringLiteral("fixed"), QStringLiteral("Fixed"), QStringLiteral("ACTIVE"), QStringLiteral("no")));
    for (int i = 0; i < blockable; ++i) {
        // Pads to three digits so that login order follows i: 7 gives "user007" and 75 gives
        // "user075". The accounts that get blocked are therefore user{kept} to user{blockable-1};
        // for 100 and 75 that is user075 to user099.
        const QString login = QStringLiteral("user%1").arg(i, 3, 10, QLatin1Char('0'));
        fixture.snapshot.AddAccountRow(
            Account(login, QStringLiteral("Person %1").arg(i), QStringLiteral("ACTIVE"), QStringLiteral("yes")));
        if (i < kept)
            fixture.Keep(login.toUpper());  // found without regard to case
    }
    // Skipped is 0. Accepted may differ from kept, so a source can hold records that match no
    // snapshot account, as in "off, everybody from a source of others".
    return fixture.Plan(0, accepted);
}

}  // namespace

class TestBlockGuard : public QObject {
    Q_OBJECT
private slots:
    void ParsesTheThreeForms_data();
    void ParsesTheThreeForms();
    void TripsAboveTheLimit_data();
    void TripsAboveTheLimit();
    void RefusalNamesWhatLetsTheRunGoOn_data();
    void RefusalNamesWhatLetsTheRunGoOn();
    void CountsOnlyNewlyBlockedAccounts();
    void QuestionListsTwentyAndCountsTheRest();
    void MalformedSettingIsAStartUpError();
};

// An empty "described" column means Parse must return no value. The accepted forms are a plain
// count, a share up to 100 % (a fraction and surrounding spaces are allowed), and "off" in any
// case, since TripsAboveTheLimit uses "off".
void TestBlockGuard::ParsesTheThreeForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("described");  // empty: refused
    QTest::newRow("count") << "25"
                           << "more than 25 accounts";
    QTest::newRow("zero") << "0"
                          << "more than 0 accounts";
    QTest::newRow("share") << "10%"
                           << "more than 10 % of them";
    QTest::newRow("share, spaced") << " 12.5 % "
                                   << "more than 12.5 % of them";
    QTest::newRow("off") << "OFF"
                         << "no limit";
    QTest::newRow("negative") << "-1"
                              << "";
    QTest::newRow("word") << "ten"
                          << "";
    QTest::newRow("over a whole") << "101%"
                                  << "";
    QTest::newRow("two signs") << "10%%"
                               << "";
    QTest::newRow("exponent") << "1e3"
                              << "";
    QTest::newRow("empty") << ""
                           << "";
}

// Describe is compared only when parsing succeeded; the has_value check alone covers the rows that
// must be refused.
void TestBlockGuard::ParsesTheThreeForms()
{
    QFETCH(QString, text);
    QFETCH(QString, described);
    const std::optional<BlockLimit> limit = BlockLimit::Parse(text);
    QCOMPARE(limit.has_value(), !described.isEmpty());
    if (limit)
        QCOMPARE(limit->Describe(), described);
}

// Worked cases for the default: 11 of 100 is more than 10 accounts and more than 10 % (10), so it
// trips. 10 of 100 is not more than 10. 11 of 200 exceeds 10 accounts but not 10 % (20). 8 of 8 is
// 100 % but not more than 10 accounts, and the source is not empty (5 accepted).
void TestBlockGuard::TripsAboveTheLimit_data()
{
    QTest::addColumn<QString>("limit");  // empty: the default
    QTest::addColumn<int>("blockable");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("accepted");
    QTest::addColumn<bool>("trips");
    QTest::addColumn<bool>("tripsAllowingEmpty");  // with --allow-empty-source
    // The default needs both: more than 10 % and more than 10 accounts.
    QTest::newRow("default, 11 of 100") << "" << 100 << 89 << 89 << true << true;
    QTest::newRow("default, 10 of 100") << "" << 100 << 90 << 90 << false << false;
    QTest::newRow("default, 11 of 200") << "" << 200 << 189 << 189 << false << false;
    QTest::newRow("default, 8 of 8") << "" << 8 << 0 << 5 << false << false;
    // A source with nobody in it asks whatever the limit, off included,
    // unless a starter allows it; then the limit alone decides.
    QTest::newRow("default, empty source") << "" << 3 << 0 << 0 << true << false;
    QTest::newRow("default, empty source, nobody to block") << "" << 0 << 0 << 0 << false << false;
    // Shares are taken of the blockable accounts. 5 of 50 is exactly 10 % and passes, while 6 of
    // 50 (12 %) trips.
    QTest::newRow("count, at it") << "25" << 100 << 75 << 75 << false << false;
    QTest::newRow("count, over it") << "25" << 100 << 74 << 74 << true << true;
    QTest::newRow("count, empty source") << "25" << 3 << 0 << 0 << true << false;
    QTest::newRow("count, empty source over it") << "2" << 3 << 0 << 0 << true << true;
    QTest::newRow("share, at it") << "10%" << 50 << 45 << 45 << false << false;
    QTest::newRow("share, over it") << "10%" << 50 << 44 << 44 << true << true;
    QTest::newRow("off, everybody from an empty source") << "off" << 1000 << 0 << 0 << true << false;
    QTest::newRow("off, everybody from a source of others") << "off" << 100 << 0 << 7 << false << false;
    QTest::newRow("off, empty source, nobody to block") << "off" << 0 << 0 << 0 << false << false;
}

// Blockable and NewlyBlocked are checked first, so a wrong trip result cannot come from a fixture
// that built the wrong plan.
void TestBlockGuard::TripsAboveTheLimit()
{
    QFETCH(QString, limit);
    QFETCH(int, blockable);
    QFETCH(int, kept);
    QFETCH(int, accepted);
    QFETCH(bool, trips);
    QFETCH(bool, tripsAllowingEmpty);
    // Rows with a limit hold only forms that Parse accepts, so the result is dereferenced
    // directly.
    const BlockLimit guard = limit.isEmpty() ? BlockLimit::Default() : *BlockLimit::Parse(limit);
    const RunPlan plan = PlanKeeping(blockable, kept, accepted);
    QCOMPARE(plan.Blockable(), blockable);
    QCOMPARE(plan.Counts().NewlyBlocked, blockable - kept);
    QCOMPARE(guard.Exceeded(plan), trips);
    // With an empty source allowed, only the limit decides. "count, empty source" (3 under 25)
    // then passes, while "count, empty source over it" (3 over 2) still trips.
    QCOMPARE(guard.AllowingEmptySource().Exceeded(plan), tripsAllowingEmpty);
}

// A refusal tells the starter which setting would let the run go on.
void TestBlockGuard::RefusalNamesWhatLetsTheRunGoOn_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("accepted");
    QTest::addColumn<QString>("remedy");
    const QString limitSetting = QStringLiteral("The limit is --max-block, or [SYNC] MaxBlock in velmora.ini.");
    const QString allowEmpty =
        QStringLiteral("If the source is meant to be empty, run again with --allow-empty-source.");
    // 10 accounts blocked against a limit of 5, with a non-empty source, so the remedy is the
    // limit setting. In the two empty-source rows the limit is either off or not passed (100 of
    // 100 is not more than 100), so only the emptiness trips and the remedy is
    // --allow-empty-source.
    QTest::newRow("over a count") << "5" << 90 << 90 << limitSetting;
    QTest::newRow("empty source, limit off") << "off" << 0 << 0 << allowEmpty;
    QTest::newRow("empty source within the count") << "100" << 0 << 0 << allowEmpty;
}

void TestBlockGuard::RefusalNamesWhatLetsTheRunGoOn()
{
    QFETCH(QString, limit);
    QFETCH(int, kept);
    QFETCH(int, accepted);
    QFETCH(QString, remedy);
    const RunPlan plan = PlanKeeping(100, kept, accepted);
    const BlockLimit guard = *BlockLimit::Parse(limit);
    // The refusal text is checked only for a guard that trips. The spaces around "Nothing was
    // changed." require it to stand mid-text, and the remedy must be the final sentence.
    QVERIFY(guard.Exceeded(plan));
    const QString refusal = BlockGuardTexts::Refusal(plan, guard);
    QVERIFY2(refusal.contains(QStringLiteral(" Nothing was changed. ")), qPrintable(refusal));
    QVERIFY2(refusal.endsWith(remedy), qPrintable(refusal));
}

void TestBlockGuard::CountsOnlyNewlyBlockedAccounts()
{
    GuardFixture fixture;
    const auto add = [&fixture](const char* login, const char* state, const QString& canUpdate) {
        fixture.snapshot.AddAccountRow(
            Account(QString::fromLatin1(login), QStringLiteral("Name"), QString::fromLatin1(state), canUpdate));
    };
    // Blockable counts every updatable account whatever its current state, so the six here include
    // the already-blocked ones. "never" and "null" are left out.
    add("already", "BLOCKED", QStringLiteral("yes"));  // blocked before: not newly
    add("left", "ACTIVE", QStringLiteral("maybe"));    // blocked, never updated
    add("kept", "ACTIVE", QStringLiteral("YES"));      // set again by the source
    add("disabled", "ACTIVE", QStringLiteral("yes"));  // the source says BLOCKED
    add("never", "ACTIVE", QStringLiteral("No"));      // never touched
    add("null", "ACTIVE", QString());                  // NULL: never touched
    add("back", "BLOCKED", QStringLiteral("yes"));     // blocked before, set active again
    add("still", "BLOCKED", QStringLiteral("yes"));    // blocked before, the source says BLOCKED
    fixture.Keep(QStringLiteral("kept"));
    // "Disabled" and "BACK" are looked up regardless of case, yet NewlyBlocked reports the
    // snapshot's spelling "disabled".
    fixture.Keep(QStringLiteral("Disabled"), QStringLiteral("BLOCKED"));
    fixture.Keep(QStringLiteral("BACK"));
    fixture.Keep(QStringLiteral("still"), QStringLiteral("BLOCKED"));
    // 2 skipped is passed through unchanged to Counts().Skipped; 4 accepted matches the four Keep
    // calls.
    const RunPlan& plan = fixture.Plan(2, 4);

    QCOMPARE(plan.Blockable(), 6);
    // Only accounts that are ACTIVE now and end up BLOCKED appear here. The order is the order the
    // rows were added, not login order, since "disabled" sorts before "left".
    QCOMPARE(plan.NewlyBlocked(), (QList<BlockedAccount>{{"left", "Name"}, {"disabled", "Name"}}));
    // "kept" and "still" get the source's empty name; "disabled" counts as
    // blocked, "back" as reactivated.
    QCOMPARE(plan.Counts().Updated, 2);
    QCOMPARE(plan.Counts().Reactivated, 1);
    QCOMPARE(plan.Counts().Skipped, 2);
}

void TestBlockGuard::QuestionListsTwentyAndCountsTheRest()
{
    // 25 accounts are blocked, user075 to user099. The question lists the first twenty (user075 to
    // user094) as "login|full name" lines and sums up the other five (user095 to user099).
    const RunPlan plan = PlanKeeping(100, 75, 75);
    const QString question = BlockGuardTexts::Question(plan, BlockLimit::Default());
    QVERIFY2(question.startsWith(QStringLiteral("This run would block 25 of the 100 accounts")), qPrintable(question));
    QVERIFY(question.contains(QStringLiteral("user075|Person 75\n")));
    QVERIFY(question.contains(QStringLiteral("user094|Person 94\n")));
    QVERIFY(!question.contains(QStringLiteral("user095")));
    QVERIFY(question.contains(QStringLiteral("and 5 more\n")));
    QVERIFY(!question.contains(QStringLiteral("user074")));
}

void TestBlockGuard::MalformedSettingIsAStartUpError()
{
    // The settings file is written to a fresh directory so that BuildStartupEnvironment reads this
    // MaxBlock and not another one.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("velmora.ini"));
    IniFile settings;
    settings.SetValue(QStringLiteral("SYNC"), QStringLiteral("MaxBlock"), QStringLiteral("lots"));
    settings.Save(path);
    const StartupEnvironment environment = BuildStartupEnvironment(dir.path(), {QStringLiteral("10.0.0.5")});
    // Building the environment keeps the raw text; the value is validated only when FromSetting
    // turns it into a limit.
    QCOMPARE(environment.Settings.MaxBlock, QStringLiteral("lots"));
    try {
        BlockLimit::FromSetting(environment.Settings.MaxBlock, environment.SettingsFileName);
        QFAIL("a malformed MaxBlock was taken");
    } catch (const VelmoraError& error) {
        // The error names the settings file that holds the bad value.
        QCOMPARE(error.Message(), environment.SettingsFileName + QStringLiteral(" not correct MaxBlock parameter"));
    }
    // The setting is trimmed before parsing, and an empty setting falls back to the default limit.
    QCOMPARE(BlockLimit::FromSetting(QStringLiteral(" 15 "), environment.SettingsFileName).Describe(),
             QStringLiteral("more than 15 accounts"));
    QCOMPARE(BlockLimit::FromSetting(QString(), environment.SettingsFileName).Describe(),
             BlockLimit::Default().Describe());
}

// Runs the slots under a QCoreApplication, with no GUI. The .moc include below is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestBlockGuard)
#include "TestBlockGuard.moc"
