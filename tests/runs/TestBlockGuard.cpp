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

    void Keep(const QString& login, const QString& state = QStringLiteral("ACTIVE"))
    {
        RecUser user;
        user.Login = login;
        user.AccountState = state;
        records.Append(user, QString());
    }
    const RunPlan& Plan(qsizetype skipped, qsizetype accepted)
    {
        plan.Start(snapshot, records, SynchroniserPolicy::Directory);
        for (qsizetype i = 0; i < records.Count(); ++i) {
            const QString login = records.Text(i, SourceRecords::Login).toString();
            plan.AddAccount(i, login, {false, snapshot.Spellings(login)});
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
    GuardFixture fixture;
    fixture.snapshot.AddAccountRow(
        Account(QStringLiteral("fixed"), QStringLiteral("Fixed"), QStringLiteral("ACTIVE"), QStringLiteral("no")));
    for (int i = 0; i < blockable; ++i) {
        const QString login = QStringLiteral("user%1").arg(i, 3, 10, QLatin1Char('0'));
        fixture.snapshot.AddAccountRow(
            Account(login, QStringLiteral("Person %1").arg(i), QStringLiteral("ACTIVE"), QStringLiteral("yes")));
        if (i < kept)
            fixture.Keep(login.toUpper());  // found without regard to case
    }
    return fixture.Plan(0, accepted);
}

}  // namespace

class TestBlockGuard : public QObject {
    Q_OBJECT
private slots:
    void parsesTheThreeForms_data();
    void parsesTheThreeForms();
    void tripsAboveTheLimit_data();
    void tripsAboveTheLimit();
    void countsOnlyNewlyBlockedAccounts();
    void questionListsTwentyAndCountsTheRest();
    void malformedSettingIsAStartUpError();
};

void TestBlockGuard::parsesTheThreeForms_data()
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

void TestBlockGuard::parsesTheThreeForms()
{
    QFETCH(QString, text);
    QFETCH(QString, described);
    const std::optional<BlockLimit> limit = BlockLimit::Parse(text);
    QCOMPARE(limit.has_value(), !described.isEmpty());
    if (limit)
        QCOMPARE(limit->Describe(), described);
}

void TestBlockGuard::tripsAboveTheLimit_data()
{
    QTest::addColumn<QString>("limit");  // empty: the default
    QTest::addColumn<int>("blockable");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("accepted");
    QTest::addColumn<bool>("trips");
    // The default needs both: more than 10 % and more than 10 accounts.
    QTest::newRow("default, 11 of 100") << "" << 100 << 89 << 89 << true;
    QTest::newRow("default, 10 of 100") << "" << 100 << 90 << 90 << false;
    QTest::newRow("default, 11 of 200") << "" << 200 << 189 << 189 << false;
    QTest::newRow("default, 8 of 8") << "" << 8 << 0 << 5 << false;
    // A source with nobody in it asks whatever the count, unless off.
    QTest::newRow("default, empty source") << "" << 3 << 0 << 0 << true;
    QTest::newRow("default, empty source, nobody to block") << "" << 0 << 0 << 0 << false;
    QTest::newRow("count, at it") << "25" << 100 << 75 << 75 << false;
    QTest::newRow("count, over it") << "25" << 100 << 74 << 74 << true;
    QTest::newRow("count, empty source") << "25" << 3 << 0 << 0 << true;
    QTest::newRow("share, at it") << "10%" << 50 << 45 << 45 << false;
    QTest::newRow("share, over it") << "10%" << 50 << 44 << 44 << true;
    QTest::newRow("off, everybody") << "off" << 100 << 0 << 0 << false;
}

void TestBlockGuard::tripsAboveTheLimit()
{
    QFETCH(QString, limit);
    QFETCH(int, blockable);
    QFETCH(int, kept);
    QFETCH(int, accepted);
    QFETCH(bool, trips);
    const BlockLimit guard = limit.isEmpty() ? BlockLimit::Default() : *BlockLimit::Parse(limit);
    const RunPlan plan = PlanKeeping(blockable, kept, accepted);
    QCOMPARE(plan.Blockable(), blockable);
    QCOMPARE(plan.Counts().NewlyBlocked, blockable - kept);
    QCOMPARE(guard.Exceeded(plan), trips);
}

void TestBlockGuard::countsOnlyNewlyBlockedAccounts()
{
    GuardFixture fixture;
    const auto add = [&fixture](const char* login, const char* state, const QString& canUpdate) {
        fixture.snapshot.AddAccountRow(
            Account(QString::fromLatin1(login), QStringLiteral("Name"), QString::fromLatin1(state), canUpdate));
    };
    add("already", "BLOCKED", QStringLiteral("yes"));  // blocked before: not newly
    add("left", "ACTIVE", QStringLiteral("maybe"));    // blocked, never updated
    add("kept", "ACTIVE", QStringLiteral("YES"));      // set again by the source
    add("disabled", "ACTIVE", QStringLiteral("yes"));  // the source says BLOCKED
    add("never", "ACTIVE", QStringLiteral("No"));      // never touched
    add("null", "ACTIVE", QString());                  // NULL: never touched
    fixture.Keep(QStringLiteral("kept"));
    fixture.Keep(QStringLiteral("Disabled"), QStringLiteral("BLOCKED"));
    const RunPlan& plan = fixture.Plan(2, 2);

    QCOMPARE(plan.Blockable(), 4);
    QCOMPARE(plan.NewlyBlocked(), (QList<BlockedAccount>{{"left", "Name"}, {"disabled", "Name"}}));
    // "kept" gets the source's empty name; "disabled" counts as blocked.
    QCOMPARE(plan.Counts().Updated, 1);
    QCOMPARE(plan.Counts().Skipped, 2);
}

void TestBlockGuard::questionListsTwentyAndCountsTheRest()
{
    const RunPlan plan = PlanKeeping(100, 75, 75);
    const QString question = BlockGuardTexts::Question(plan, BlockLimit::Default());
    QVERIFY2(question.startsWith(QStringLiteral("This run would block 25 of the 100 accounts")), qPrintable(question));
    QVERIFY(question.contains(QStringLiteral("user075|Person 75\n")));
    QVERIFY(question.contains(QStringLiteral("user094|Person 94\n")));
    QVERIFY(!question.contains(QStringLiteral("user095")));
    QVERIFY(question.contains(QStringLiteral("and 5 more\n")));
    QVERIFY(!question.contains(QStringLiteral("user074")));
}

void TestBlockGuard::malformedSettingIsAStartUpError()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("velmora.ini"));
    IniFile settings;
    settings.SetValue(QStringLiteral("SYNC"), QStringLiteral("MaxBlock"), QStringLiteral("lots"));
    settings.Save(path);
    const StartupEnvironment environment = BuildStartupEnvironment(dir.path(), {QStringLiteral("10.0.0.5")});
    QCOMPARE(environment.Settings.MaxBlock, QStringLiteral("lots"));
    try {
        BlockLimit::FromSetting(environment.Settings.MaxBlock, environment.SettingsFileName);
        QFAIL("a malformed MaxBlock was taken");
    } catch (const VelmoraError& error) {
        QCOMPARE(error.Message(), environment.SettingsFileName + QStringLiteral(" not correct MaxBlock parameter"));
    }
    QCOMPARE(BlockLimit::FromSetting(QStringLiteral(" 15 "), environment.SettingsFileName).Describe(),
             QStringLiteral("more than 15 accounts"));
    QCOMPARE(BlockLimit::FromSetting(QString(), environment.SettingsFileName).Describe(),
             BlockLimit::Default().Describe());
}

QTEST_GUILESS_MAIN(TestBlockGuard)
#include "TestBlockGuard.moc"
