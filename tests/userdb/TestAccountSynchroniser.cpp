// AccountSynchroniser against real databases: the shipped tables on SQLite
// (write-ahead log and rollback journal) and on a PostgreSQL server started
// for this test. The pane lines are the ones PaneLines writes from the
// synchroniser's events.

#include "AccountSynchroniser.h"
#include "PaneLines.h"
#include "RunTexts.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <array>
#include <memory>

namespace {

const QString Null = QStringLiteral("<null>");
const QString Sqlite = QStringLiteral("sqlite");
const QString SqliteJournal = QStringLiteral("sqlite-rollback-journal");
const QString Postgresql = QStringLiteral("postgresql");
// The shipped SQLite schema makes a WAL file; files in the older rollback
// journal mode must work the same.
const QStringList Engines{Sqlite, SqliteJournal, Postgresql};
const QString Directory = QStringLiteral("directory");
const QString Spreadsheet = QStringLiteral("spreadsheet");
const QStringList Programs{Directory, Spreadsheet};
const QString DataBaseLoadOk = RunTexts::DataBaseLoadOk;
const QString SetAccountStateOk = RunTexts::SetAccountStateOk;

const SynchroniserPolicy& PolicyOf(const QString& program)
{
    return program == Directory ? SynchroniserPolicy::Directory : SynchroniserPolicy::Spreadsheet;
}

// A user database of one engine plus a connection of its own to look into it
// (or to play another program using the same database).
class TestDatabase {
public:
    TestDatabase(QString engine, QString text, QSqlDatabase inspector)
        : engine(std::move(engine)),
          text(std::move(text)),
          connection_(inspector.connectionName())
    {
    }
    ~TestDatabase()
    {
        QSqlDatabase::database(connection_, false).close();
        QSqlDatabase::removeDatabase(connection_);
    }

    void Exec(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery query(Db());
        bool ok = false;
        if (values.isEmpty()) {
            ok = query.exec(sql);  // DDL and transaction control cannot be prepared everywhere
        } else if (query.prepare(sql)) {
            for (int i = 0; i < values.size(); ++i)
                query.bindValue(i, values[i]);
            ok = query.exec();
        }
        if (!ok)
            throw std::runtime_error((sql + ": " + query.lastError().text()).toStdString());
    }

    // Every row of a query as texts; SQL NULL reads as "<null>".
    QList<QStringList> Rows(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery query(Db());
        query.setForwardOnly(true);
        if (!query.prepare(sql))
            throw std::runtime_error((sql + ": " + query.lastError().text()).toStdString());
        for (int i = 0; i < values.size(); ++i)
            query.bindValue(i, values[i]);
        if (!query.exec())
            throw std::runtime_error((sql + ": " + query.lastError().text()).toStdString());
        QList<QStringList> rows;
        while (query.next()) {
            QStringList row;
            for (int i = 0; i < query.record().count(); ++i)
                row << (query.value(i).isNull() ? Null : query.value(i).toString());
            rows << row;
        }
        return rows;
    }

    QStringList Column(const QString& sql, const QVariantList& values = {})
    {
        QStringList column;
        for (const QStringList& row : Rows(sql, values))
            column << row.value(0);
        return column;
    }

    int Count(const QString& table)
    {
        return Column(QStringLiteral("SELECT count(*) FROM %1").arg(table)).value(0).toInt();
    }

    // Every row of the three tables, sorted within each table: equal
    // contents mean a run left the tables exactly as they were.
    QStringList Contents()
    {
        QStringList contents;
        for (const QString table : {"login_pas", "users", "\"Departments\""}) {
            QStringList lines;
            try {
                for (const QStringList& row : Rows(QStringLiteral("SELECT * FROM %1").arg(table)))
                    lines << table + QStringLiteral(": ") + row.join(u'|');
            } catch (const std::runtime_error&) {
                lines << table + QStringLiteral(": <no such table>");
            }
            lines.sort();
            contents << lines;
        }
        return contents;
    }

    // One users row: account_state .. Description, in schema order.
    QStringList User(const QString& login)
    {
        const auto rows = Rows(QStringLiteral("SELECT account_state, \"Login\", state, \"FullName\", \"Department\", "
                                              "\"Telephone\", \"Email\", \"JobTitle\", \"Birth\", can_update, "
                                              "\"Description\" FROM users WHERE \"Login\" = ?"),
                               {login});
        return rows.size() == 1 ? rows.first() : QStringList{QStringLiteral("<%1 rows>").arg(rows.size())};
    }

    QStringList Departments()
    {
        return Column(QStringLiteral("SELECT \"Department\" FROM \"Departments\" ORDER BY \"Department\""));
    }

    // A users row and its login_pas row.
    void AddAccount(const QString& login, const QVariant& canUpdate, const QString& accountState = "ACTIVE",
                    const QString& fullName = "Old Name")
    {
        Exec(QStringLiteral("INSERT INTO login_pas (\"Login\", \"password\") VALUES (?, '4242')"), {login});
        Exec(QStringLiteral("INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Department\", "
                            "\"Telephone\", \"Email\", \"JobTitle\", \"Birth\", can_update, \"Description\") "
                            "VALUES (?, ?, 'ONLINE', ?, 'Old Dept', 'old tel', 'old@example.org', 'Old Job', "
                            "'old birth', ?, 'old desc')"),
             {accountState, login, fullName, canUpdate});
    }

    QSqlDatabase Db() const { return QSqlDatabase::database(connection_, false); }

    const QString engine;
    const QString text;

private:
    QString connection_;
};

RecUser Person(const QString& login, const QString& fullName, const QString& department)
{
    RecUser user;
    user.Login = login;
    user.FullName = fullName;
    user.Department = department;
    user.Telephone = QStringLiteral("+7 495 000-00-01");
    user.Email = login + QStringLiteral("@example.org");
    user.JobTitle = QStringLiteral("Engineer");
    user.Birth = QStringLiteral("01.02.1980");
    user.AccountState = QStringLiteral("ACTIVE");
    user.Description = QStringLiteral("from the source");
    user.Password = QStringLiteral("135790");
    return user;
}

// Records every account event with the account_state it reports.
class StateEvents : public SyncEvents {
public:
    void AccountUpdated(const RecUser& user, const QString& accountState) override
    {
        lines << QStringLiteral("updated %1 %2").arg(user.Login, accountState);
    }
    void AccountCreated(const RecUser& user, const QString& accountState) override
    {
        lines << QStringLiteral("created %1 %2").arg(user.Login, accountState);
    }
    QStringList lines;
};

// Hands every event to two listeners, in order.
class EventsToBoth : public SyncEvents {
public:
    EventsToBoth(SyncEvents& first, SyncEvents& second)
        : listeners_{&first, &second}
    {
    }
    void DatabaseOpened() override { Each(&SyncEvents::DatabaseOpened); }
    void AccountsBlocked() override { Each(&SyncEvents::AccountsBlocked); }
    void DepartmentCreated(const QString& department) override
    {
        for (SyncEvents* listener : listeners_)
            listener->DepartmentCreated(department);
    }
    void AccountUpdated(const RecUser& user, const QString& state) override
    {
        for (SyncEvents* listener : listeners_)
            listener->AccountUpdated(user, state);
    }
    void AccountCreated(const RecUser& user, const QString& state) override
    {
        for (SyncEvents* listener : listeners_)
            listener->AccountCreated(user, state);
    }

private:
    void Each(void (SyncEvents::*event)())
    {
        for (SyncEvents* listener : listeners_)
            (listener->*event)();
    }
    std::array<SyncEvents*, 2> listeners_;
};

// A run's synchroniser with the two panes PaneLines writes to.
struct Run {
    explicit Run(const SynchroniserPolicy& policy)
        : lines(policy, memo1, memo2),
          sync(policy)
    {
        sync.SetEvents(&lines);
    }

    // Opens the database and starts the transaction and a pass.
    void Begin(const QString& text, AccountSynchroniser::Access access = AccountSynchroniser::Access::Write,
               bool dryRun = false)
    {
        if (!sync.OpenUserDatabase(text))
            throw std::runtime_error(("no database file: " + text).toStdString());
        sync.BeginChanges(access);
        sync.StartPass(dryRun);
    }

    // One pass over a source, as a run makes it.
    void Pass(const QList<RecUser>& source)
    {
        sync.BlockUpdatableAccounts();
        Apply(source);
    }

    // Records as a run applies them: every one decided first (the plan),
    // then the decisions carried out in source order.
    void Apply(const QList<RecUser>& records)
    {
        struct Decision {
            bool department;
            AccountSynchroniser::AccountWrite account;
        };
        std::vector<Decision> plan;
        for (const RecUser& user : records)
            plan.push_back({sync.EnsureDepartment(user.Department), sync.UpsertAccount(user)});
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const RecUser& user = records[static_cast<qsizetype>(i)];
            if (plan[i].department)
                sync.CreateDepartment(user.Department);
            sync.WriteAccount(plan[i].account, user);
        }
    }

    // A department alone, decided and carried out.
    void Department(const QString& department)
    {
        if (sync.EnsureDepartment(department))
            sync.CreateDepartment(department);
    }

    void ClearPanes()
    {
        memo1.lines.clear();
        memo2.lines.clear();
    }

    CapturingLogPane memo1;
    CapturingLogPane memo2;
    PaneLines lines;
    AccountSynchroniser sync;
};

}  // namespace

class TestAccountSynchroniser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void OperationsNeedChangesBegun();
    void BlockAll_data();
    void BlockAll();
    void PaneLinesAndValues_data();
    void PaneLinesAndValues();
    void AccountStateOfTheRecord_data();
    void AccountStateOfTheRecord();
    void UpdateTouchesOnlyYesRows_data();
    void UpdateTouchesOnlyYesRows();
    void DepartmentsIgnoreCase_data();
    void DepartmentsIgnoreCase();
    void EmptyValuesAreEmptyText_data();
    void EmptyValuesAreEmptyText();
    void LoginWithoutAccount_data();
    void LoginWithoutAccount();
    void SecondRunCreatesNothing_data();
    void SecondRunCreatesNothing();
    void LoginsIgnoreCase_data();
    void LoginsIgnoreCase();
    void SameLoginTwiceInOneSource_data();
    void SameLoginTwiceInOneSource();
    void ValuesAreBoundAsGiven_data();
    void ValuesAreBoundAsGiven();
    void DryPassWritesNothingAndTellsTheSame_data();
    void DryPassWritesNothingAndTellsTheSame();
    void FailingStatementUndoesTheRun_data();
    void FailingStatementUndoesTheRun();
    void OthersSeeTheRunOnlyAfterCommit_data();
    void OthersSeeTheRunOnlyAfterCommit();
    void FailingCommitUndoesTheRun_data();
    void FailingCommitUndoesTheRun();
    void ReadOnlyChangesCannotWrite_data();
    void ReadOnlyChangesCannotWrite();
    void MissingTableOrColumn_data();
    void MissingTableOrColumn();
    void Passwords_data();
    void Passwords();
    void PathThatNamesNoFile_data();
    void PathThatNamesNoFile();
    void FileThatIsNoUserDatabase_data();
    void FileThatIsNoUserDatabase();
    void ServerThatCannotBeReached_data();
    void ServerThatCannotBeReached();
    void LockedSqliteDatabase_data();
    void LockedSqliteDatabase();
    void FailedBeginEndsTheChanges();

private:
    static void AddEngineRows(const char* name)
    {
        QTest::addColumn<QString>("engine");
        for (const QString& engine : Engines)
            QTest::newRow(qPrintable(engine + u'/' + QLatin1String(name))) << engine;
    }
    static void AddEngineProgramRows()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("program");
        for (const QString& engine : Engines) {
            for (const QString& program : Programs)
                QTest::newRow(qPrintable(engine + u'/' + program)) << engine << program;
        }
    }
    std::unique_ptr<TestDatabase> NewDatabase(const QString& engine);

    QTemporaryDir dir_;
    PostgresTestServer postgres_;
    int databases_ = 0;
};

void TestAccountSynchroniser::initTestCase()
{
    QVERIFY(dir_.isValid());
    try {
        postgres_.Start({QStringLiteral("fsync=off")});
    } catch (const std::exception& error) {
        QFAIL(error.what());
    }
}

void TestAccountSynchroniser::cleanupTestCase()
{
    postgres_.Stop();
}

std::unique_ptr<TestDatabase> TestAccountSynchroniser::NewDatabase(const QString& engine)
{
    const QString name = QStringLiteral("userdb%1").arg(++databases_);
    const QString connection = QUuid::createUuid().toString();
    QString text;
    QSqlDatabase inspector;
    if (engine != Postgresql) {
        text = dir_.filePath(name + QStringLiteral(".sqlite"));
        CreateSqliteUserDatabase(text);
        if (engine == SqliteJournal)
            ExecuteSqlite(text, QStringLiteral("PRAGMA journal_mode = DELETE;"));
        inspector = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        inspector.setDatabaseName(text);
        inspector.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    } else {
        postgres_.CreateDatabase(name);
        text = postgres_.Uri(name);
        inspector = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        inspector.setHostName(QStringLiteral("127.0.0.1"));
        inspector.setPort(postgres_.Port());
        inspector.setUserName(postgres_.User());
        inspector.setPassword(postgres_.Password());
        inspector.setDatabaseName(name);
    }
    if (!inspector.open())
        throw std::runtime_error(inspector.lastError().text().toStdString());
    return std::make_unique<TestDatabase>(engine, text, inspector);
}

void TestAccountSynchroniser::OperationsNeedChangesBegun()
{
    auto db = NewDatabase(Sqlite);
    const QStringList before = db->Contents();
    Run run(SynchroniserPolicy::Spreadsheet);
    const auto refusesEveryChange = [&run] {
        QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
        QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.EnsureDepartment(QStringLiteral("Sales")));
        QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.UpsertAccount(Person("a", "A", "Sales")));
        QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.CreateDepartment(QStringLiteral("Sales")));
        QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.WriteAccount({.Create = true, .Spellings = {}}, Person("a", "A", "Sales")));
    };

    // Never opened.
    refusesEveryChange();
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BeginChanges(AccountSynchroniser::Access::Write));
    // Opened, changes not begun.
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    refusesEveryChange();
    // Begun and committed.
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    run.sync.StartPass(false);
    run.sync.CommitChanges();
    refusesEveryChange();
    // Begun and discarded.
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    run.sync.StartPass(false);
    run.sync.DiscardChanges();
    refusesEveryChange();
    // Begun and closed.
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    run.sync.StartPass(false);
    run.sync.CloseUserDatabase();
    refusesEveryChange();

    QVERIFY(run.memo1.lines.isEmpty() && run.memo2.lines.isEmpty());
    QCOMPARE(db->Contents(), before);
}

void TestAccountSynchroniser::BlockAll_data()
{
    AddEngineRows("can_update values");
}

void TestAccountSynchroniser::BlockAll()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    const QList<std::pair<QString, QVariant>> rows{{"yes", "yes"},
                                                   {"YES", "YES"},
                                                   {"no", "no"},
                                                   {"No", "No"},
                                                   {"maybe", "maybe"},
                                                   {"empty", ""},
                                                   {"null", QVariant(QMetaType::fromType<QString>())},
                                                   {"nein", QStringLiteral("НЕТ")}};
    for (const auto& [login, canUpdate] : rows)
        db->AddAccount(login, canUpdate);

    // A source with no accepted record: block only.
    Run run(SynchroniserPolicy::Spreadsheet);
    run.Begin(db->text);
    const qsizetype blockable = run.sync.Snapshot().BlockableCount();
    run.Pass({});
    run.sync.CommitChanges();

    const QMap<QString, QString> expected{{"yes", "BLOCKED"}, {"YES", "BLOCKED"},   {"no", "ACTIVE"},
                                          {"No", "ACTIVE"},   {"maybe", "BLOCKED"}, {"empty", "BLOCKED"},
                                          {"null", "ACTIVE"}, {"nein", "BLOCKED"}};
    for (const auto& [login, state] : expected.asKeyValueRange())
        QCOMPARE(db->User(login).value(0) + u' ' + login, state + u' ' + login);
    // The snapshot counts the accounts the statement blocked.
    QCOMPARE(blockable, expected.values().count("BLOCKED"));
    QVERIFY(run.memo1.lines.isEmpty());
    QVERIFY(run.memo2.lines.isEmpty());
}

void TestAccountSynchroniser::PaneLinesAndValues_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("memo1");
    QTest::addColumn<QString>("updatedState");
    QTest::addColumn<QString>("updatedDescription");
    QTest::addColumn<QString>("newState");
    QTest::addColumn<QString>("newDescription");
    for (const QString& engine : Engines) {
        QTest::newRow(qPrintable(engine + "/directory"))
            << engine << Directory << QStringList{DataBaseLoadOk, SetAccountStateOk, "Sales|Ann Lee"} << "BLOCKED"
            << "Ann's description"
            << "BLOCKED"
            << "Bob's description";
        QTest::newRow(qPrintable(engine + "/spreadsheet"))
            << engine << Spreadsheet << QStringList{"Sales|Ann Lee"} << "ACTIVE"
            << "old desc"
            << "ACTIVE" << Null;
    }
}

void TestAccountSynchroniser::PaneLinesAndValues()
{
    QFETCH(QString, engine);
    QFETCH(QString, program);
    QFETCH(QStringList, memo1);
    QFETCH(QString, updatedState);
    QFETCH(QString, updatedDescription);
    QFETCH(QString, newState);
    QFETCH(QString, newDescription);
    auto db = NewDatabase(engine);
    db->AddAccount("alee", "yes");

    Run run(PolicyOf(program));
    run.Begin(db->text);
    run.sync.BlockUpdatableAccounts();

    RecUser ann = Person("alee", "Ann Lee", "Sales");
    ann.AccountState = "BLOCKED";  // the directory says the account is disabled
    ann.Description = "Ann's description";
    ann.Password = run.sync.MakeInitialPassword();
    run.Apply({ann});

    RecUser bob = Person("bnew", "Bob New", "Sales");
    bob.AccountState = "BLOCKED";
    bob.Description = "Bob's description";
    bob.Password = run.sync.MakeInitialPassword();
    run.Apply({bob});
    run.sync.CommitChanges();

    QCOMPARE(run.memo1.lines, memo1);
    QCOMPARE(run.memo2.lines, (QStringList{"-----Sales-----", "Bob New|Sales|bnew"}));

    QCOMPARE(db->User("alee"), (QStringList{updatedState, "alee", "ONLINE", "Ann Lee", "Sales", "+7 495 000-00-01",
                                            "alee@example.org", "Engineer", "01.02.1980", "yes", updatedDescription}));
    QCOMPARE(db->User("bnew"), (QStringList{newState, "bnew", "OFFLINE", "Bob New", "Sales", "+7 495 000-00-01",
                                            "bnew@example.org", "Engineer", "01.02.1980", "yes", newDescription}));
    QCOMPARE(db->Rows("SELECT \"Login\", \"password\" FROM login_pas ORDER BY \"Login\""),
             (QList<QStringList>{{"alee", "4242"}, {"bnew", bob.Password}}));
    QCOMPARE(db->Departments(), QStringList{"Sales"});
}

void TestAccountSynchroniser::AccountStateOfTheRecord_data()
{
    AddEngineProgramRows();
}

void TestAccountSynchroniser::AccountStateOfTheRecord()
{
    QFETCH(QString, engine);
    QFETCH(QString, program);
    auto db = NewDatabase(engine);
    // The record's AccountState, on the create and on the update path; an
    // empty state (a null one too) counts as ACTIVE.
    const QList<std::pair<QString, QString>> states{
        {"blocked", "BLOCKED"}, {"active", "ACTIVE"}, {"empty", ""}, {"null", QString()}};
    for (const auto& [name, state] : states)
        db->AddAccount("old-" + name, "yes", name == "active" ? "BLOCKED" : "ACTIVE");

    Run run(PolicyOf(program));
    StateEvents events;
    run.sync.SetEvents(&events);
    run.Begin(db->text);
    QList<RecUser> source;
    for (const auto& [name, state] : states) {
        for (const QString prefix : {"new-", "old-"}) {
            RecUser user = Person(prefix + name, "Person " + name, "Sales");
            user.AccountState = state;
            source << user;
        }
    }
    run.Pass(source);
    run.sync.CommitChanges();

    const bool takesState = program == Directory;
    QStringList expectedEvents;
    for (const auto& [name, state] : states) {
        const QString given = takesState && name == "blocked" ? "BLOCKED" : "ACTIVE";
        expectedEvents << QStringLiteral("created new-%1 %2").arg(name, given)
                       << QStringLiteral("updated old-%1 %2").arg(name, given);
        QCOMPARE(db->User("new-" + name).value(0) + " new-" + name, given + " new-" + name);
        QCOMPARE(db->User("old-" + name).value(0) + " old-" + name, given + " old-" + name);
    }
    QCOMPARE(events.lines, expectedEvents);
}

void TestAccountSynchroniser::UpdateTouchesOnlyYesRows_data()
{
    AddEngineRows("can_update values");
}

void TestAccountSynchroniser::UpdateTouchesOnlyYesRows()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    db->AddAccount("capital-yes", "Yes");
    db->AddAccount("capital-no", "No", "ACTIVE");
    db->AddAccount("other", "maybe");
    db->AddAccount("null", QVariant(QMetaType::fromType<QString>()));

    Run run(SynchroniserPolicy::Spreadsheet);
    run.Begin(db->text);
    QList<RecUser> source;
    for (const QString login : {"capital-yes", "capital-no", "other", "null"})
        source << Person(login, "New Name", "Sales");
    run.Pass(source);
    run.sync.CommitChanges();

    QCOMPARE(db->User("capital-yes").mid(0, 5), (QStringList{"ACTIVE", "capital-yes", "ONLINE", "New Name", "Sales"}));
    QCOMPARE(db->User("capital-no").mid(0, 5), (QStringList{"ACTIVE", "capital-no", "ONLINE", "Old Name", "Old Dept"}));
    QCOMPARE(db->User("other").mid(0, 5), (QStringList{"BLOCKED", "other", "ONLINE", "Old Name", "Old Dept"}));
    QCOMPARE(db->User("null").mid(0, 5), (QStringList{"ACTIVE", "null", "ONLINE", "Old Name", "Old Dept"}));
    // The line is written whether or not the update changed a row.
    QCOMPARE(run.memo1.lines, QStringList(4, "Sales|New Name"));
    QCOMPARE(run.memo2.lines, QStringList{"-----Sales-----"});
    QCOMPARE(db->Count("users"), 4);
}

void TestAccountSynchroniser::DepartmentsIgnoreCase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("storedOtherCase");
    QTest::addColumn<QStringList>("spellings");
    for (const QString& engine : Engines) {
        QTest::newRow(qPrintable(engine + "/latin")) << engine << "Support"
                                                     << "SUPPORT" << QStringList{"Sales", "SALES", "sales"};
        QTest::newRow(qPrintable(engine + "/cyrillic"))
            << engine << "Поддержка"
            << "ПОДДЕРЖКА" << QStringList{"Отдел продаж", "ОТДЕЛ ПРОДАЖ", "отдел ПРОДАЖ"};
    }
}

void TestAccountSynchroniser::DepartmentsIgnoreCase()
{
    QFETCH(QString, engine);
    QFETCH(QString, stored);
    QFETCH(QString, storedOtherCase);
    QFETCH(QStringList, spellings);
    auto db = NewDatabase(engine);
    db->Exec("INSERT INTO \"Departments\" (\"Department\") VALUES (?)", {stored});

    Run run(SynchroniserPolicy::Spreadsheet);
    run.Begin(db->text);
    run.sync.BlockUpdatableAccounts();
    run.Department(storedOtherCase);
    QList<RecUser> people;
    for (int i = 0; i < spellings.size(); ++i)
        people << Person(QStringLiteral("u%1").arg(i), QStringLiteral("Person %1").arg(i), spellings[i]);
    run.Apply(people);
    run.sync.CommitChanges();

    // Created once, with the first spelling; found again in the same run.
    const QStringList departments = db->Departments();
    QCOMPARE(QSet<QString>(departments.begin(), departments.end()), (QSet<QString>{stored, spellings.first()}));
    QCOMPARE(departments.size(), 2);
    QCOMPARE(run.memo2.lines.first(), "-----" + spellings.first() + "-----");
    QCOMPARE(run.memo2.lines.filter(QRegularExpression("^-----")).size(), 1);
    for (int i = 0; i < spellings.size(); ++i)
        QCOMPARE(db->User(QStringLiteral("u%1").arg(i)).value(4), spellings[i]);
}

void TestAccountSynchroniser::EmptyValuesAreEmptyText_data()
{
    AddEngineRows("null QStrings");
}

void TestAccountSynchroniser::EmptyValuesAreEmptyText()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    db->AddAccount("old", "yes");

    Run run(SynchroniserPolicy::Directory);
    run.Begin(db->text);
    run.sync.BlockUpdatableAccounts();
    for (const QString login : {"old", "fresh"}) {
        RecUser user;  // every text null, as a record fresh from ResetUserRecord
        user.Login = login;
        user.FullName = "Somebody";
        run.Department(user.Department);
        run.Department(QString(""));
        run.Apply({user});
    }
    run.sync.CommitChanges();

    QCOMPARE(run.memo2.lines, (QStringList{"----------", "Somebody||fresh"}));
    QCOMPARE(db->Rows("SELECT \"Department\" FROM \"Departments\""), QList<QStringList>{{""}});
    // No AccountState: the account is active.
    QCOMPARE(db->User("old"), (QStringList{"ACTIVE", "old", "ONLINE", "Somebody", "", "", "", "", "", "yes", ""}));
    QCOMPARE(db->User("fresh"), (QStringList{"ACTIVE", "fresh", "OFFLINE", "Somebody", "", "", "", "", "", "yes", ""}));
    QCOMPARE(db->Rows("SELECT \"password\" FROM login_pas WHERE \"Login\" = 'fresh'"), QList<QStringList>{{""}});
}

void TestAccountSynchroniser::LoginWithoutAccount_data()
{
    AddEngineRows("ghost login");
}

void TestAccountSynchroniser::LoginWithoutAccount()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    db->Exec("INSERT INTO login_pas (\"Login\", \"password\") VALUES ('ghost', '77')");

    Run run(SynchroniserPolicy::Spreadsheet);
    run.Begin(db->text);
    run.Pass({Person("ghost", "Ghost Writer", "Sales")});
    run.sync.CommitChanges();

    QCOMPARE(run.memo1.lines, QStringList{"Sales|Ghost Writer"});
    QCOMPARE(run.memo2.lines, QStringList{"-----Sales-----"});
    QCOMPARE(db->Count("users"), 0);
    QCOMPARE(db->Rows("SELECT \"Login\", \"password\" FROM login_pas"), (QList<QStringList>{{"ghost", "77"}}));
}

void TestAccountSynchroniser::SecondRunCreatesNothing_data()
{
    AddEngineRows("unchanged source");
}

void TestAccountSynchroniser::SecondRunCreatesNothing()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    const QList<RecUser> source{Person("ann", "Ann", "Sales"), Person("bob", "Bob", "Support"),
                                Person("cyd", "Cyd", "SALES")};
    Run run(SynchroniserPolicy::Directory);
    for (int pass = 1; pass <= 2; ++pass) {
        run.ClearPanes();
        run.Begin(db->text);
        run.sync.BlockUpdatableAccounts();
        QList<RecUser> withPasswords = source;
        for (RecUser& user : withPasswords)
            user.Password = run.sync.MakeInitialPassword();
        run.Apply(withPasswords);
        run.sync.CommitChanges();
        if (pass == 1) {
            QCOMPARE(run.memo2.lines, (QStringList{"-----Sales-----", "Ann|Sales|ann", "-----Support-----",
                                                   "Bob|Support|bob", "Cyd|SALES|cyd"}));
        }
    }
    QCOMPARE(run.memo2.lines, QStringList{});
    QCOMPARE(run.memo1.lines,
             (QStringList{DataBaseLoadOk, SetAccountStateOk, "Sales|Ann", "Support|Bob", "SALES|Cyd"}));
    QCOMPARE(db->Count("users"), 3);
    QCOMPARE(db->Count("login_pas"), 3);
    QCOMPARE(db->Count("\"Departments\""), 2);
    QCOMPARE(db->Column("SELECT DISTINCT account_state FROM users"), QStringList{"ACTIVE"});
}

void TestAccountSynchroniser::LoginsIgnoreCase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("passLogin");    // spelling in login_pas
    QTest::addColumn<QString>("usersLogin");   // spelling in users
    QTest::addColumn<QString>("recordLogin");  // spelling in the source
    for (const QString& engine : Engines) {
        QTest::newRow(qPrintable(engine + "/latin")) << engine << "ALee"
                                                     << "ALee"
                                                     << "alee";
        QTest::newRow(qPrintable(engine + "/cyrillic")) << engine << "Иван.Петров"
                                                        << "Иван.Петров"
                                                        << "ИВАН.ПЕТРОВ";
        QTest::newRow(qPrintable(engine + "/cyrillic, tables differ")) << engine << "мария"
                                                                       << "МАРИЯ"
                                                                       << "Мария";
        QTest::newRow(qPrintable(engine + "/greek final sigma")) << engine << "ΟΔΥΣΣΕΑΣ"
                                                                 << "ΟΔΥΣΣΕΑΣ"
                                                                 << "οδυσσεας";
    }
}

void TestAccountSynchroniser::LoginsIgnoreCase()
{
    QFETCH(QString, engine);
    QFETCH(QString, passLogin);
    QFETCH(QString, usersLogin);
    QFETCH(QString, recordLogin);
    auto db = NewDatabase(engine);
    db->Exec("INSERT INTO login_pas (\"Login\", \"password\") VALUES (?, '4242')", {passLogin});
    db->Exec(
        "INSERT INTO users (account_state, \"Login\", \"FullName\", can_update) VALUES ('ACTIVE', ?, 'Old', "
        "'yes')",
        {usersLogin});

    Run run(SynchroniserPolicy::Spreadsheet);
    run.Begin(db->text);
    run.Pass({Person(recordLogin, "New Name", "Sales")});
    run.sync.CommitChanges();

    QCOMPARE(run.memo1.lines, QStringList{"Sales|New Name"});
    QCOMPARE(run.memo2.lines, QStringList{"-----Sales-----"});
    QCOMPARE(db->Rows("SELECT \"Login\", account_state, \"FullName\" FROM users"),
             (QList<QStringList>{{usersLogin, "ACTIVE", "New Name"}}));
    QCOMPARE(db->Column("SELECT \"Login\" FROM login_pas"), QStringList{passLogin});
}

void TestAccountSynchroniser::SameLoginTwiceInOneSource_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("secondLogin");
    for (const QString& engine : Engines) {
        QTest::newRow(qPrintable(engine + "/same spelling")) << engine << "dup";
        QTest::newRow(qPrintable(engine + "/other case")) << engine << "DUP";
    }
}

void TestAccountSynchroniser::SameLoginTwiceInOneSource()
{
    QFETCH(QString, engine);
    QFETCH(QString, secondLogin);
    auto db = NewDatabase(engine);

    Run run(SynchroniserPolicy::Spreadsheet);
    run.Begin(db->text);
    RecUser first = Person("dup", "First Person", "Sales");
    first.Password = "111";
    RecUser second = Person(secondLogin, "Second Person", "Sales");
    second.Password = "222";
    run.Pass({first, second});
    run.sync.CommitChanges();

    QCOMPARE(run.memo2.lines, (QStringList{"-----Sales-----", "First Person|Sales|dup"}));
    QCOMPARE(run.memo1.lines, QStringList{"Sales|Second Person"});
    QCOMPARE(db->Rows("SELECT \"Login\", \"password\" FROM login_pas"), (QList<QStringList>{{"dup", "111"}}));
    QCOMPARE(db->Rows("SELECT \"Login\", \"FullName\" FROM users"), (QList<QStringList>{{"dup", "Second Person"}}));
}

void TestAccountSynchroniser::ValuesAreBoundAsGiven_data()
{
    AddEngineRows("quotes and spaces");
}

void TestAccountSynchroniser::ValuesAreBoundAsGiven()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    RecUser user = Person("o'brien\"; --", " Seán O'Brien'); DROP TABLE users; -- ", "R&D \"x\" 'y' ");
    user.Telephone = "  ";
    Run run(SynchroniserPolicy::Directory);
    run.Begin(db->text);
    run.sync.BlockUpdatableAccounts();
    run.Apply({user});
    user.JobTitle = "Boss ?";  // and once more on the update path
    run.Apply({user});
    run.sync.CommitChanges();

    QCOMPARE(db->User(user.Login), (QStringList{"ACTIVE", user.Login, "OFFLINE", user.FullName, user.Department, "  ",
                                                user.Email, "Boss ?", user.Birth, "yes", user.Description}));
    QCOMPARE(db->Departments(), QStringList{user.Department});
    QCOMPARE(run.memo2.lines.last(), user.FullName + '|' + user.Department + '|' + user.Login);
}

void TestAccountSynchroniser::DryPassWritesNothingAndTellsTheSame_data()
{
    AddEngineProgramRows();
}

void TestAccountSynchroniser::DryPassWritesNothingAndTellsTheSame()
{
    QFETCH(QString, engine);
    QFETCH(QString, program);
    auto db = NewDatabase(engine);
    db->AddAccount("ALee", "yes");
    db->AddAccount("fixed", "no");
    db->AddAccount("keep", "yes");
    db->Exec("INSERT INTO \"Departments\" (\"Department\") VALUES ('Sales')");
    // Every path of a pass: an update found without case, a new department,
    // a new login met again in the same source, an account that may not be
    // updated, a department found without case.
    RecUser disabled = Person("new2", "New Two", "Research");
    disabled.AccountState = "BLOCKED";
    const QList<RecUser> source{Person("alee", "Ann Lee", "sales"), Person("new1", "New One", "Support"),
                                Person("NEW1", "New Again", "SUPPORT"), Person("fixed", "Fixed Person", "Sales"),
                                disabled};
    const QStringList before = db->Contents();

    // Each pass writes its lines twice: into the two panes, and into one
    // pane that keeps the order of the events across both.
    Run run(PolicyOf(program));
    CapturingLogPane merged;
    PaneLines mergedLines(PolicyOf(program), merged, merged);
    EventsToBoth events(run.lines, mergedLines);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.SetEvents(&events);
    const auto pass = [&](bool dryRun) {
        run.ClearPanes();
        merged.lines.clear();
        run.sync.StartPass(dryRun);
        run.Pass(source);
        return QList<QStringList>{run.memo1.lines, run.memo2.lines, merged.lines};
    };

    // A dry pass committed on its own leaves the tables as they were.
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    const QList<QStringList> dry = pass(true);
    run.sync.CommitChanges();
    QCOMPARE(db->Contents(), before);

    // As a run does it: a dry pass, then the real pass in the same
    // transaction, from the same snapshot.
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    QCOMPARE(pass(true), dry);
    const QList<QStringList> real = pass(false);
    run.sync.CommitChanges();
    QCOMPARE(real, dry);

    const QStringList memo1 =
        program == Directory
            ? QStringList{SetAccountStateOk, "sales|Ann Lee", "SUPPORT|New Again", "Sales|Fixed Person"}
            : QStringList{"sales|Ann Lee", "SUPPORT|New Again", "Sales|Fixed Person"};
    QCOMPARE(real.value(0), memo1);
    QCOMPARE(real.value(1),
             (QStringList{"-----Support-----", "New One|Support|new1", "-----Research-----", "New Two|Research|new2"}));
    QCOMPARE(real.value(2).mid(real.value(2).indexOf("sales|Ann Lee")),
             (QStringList{"sales|Ann Lee", "-----Support-----", "New One|Support|new1", "SUPPORT|New Again",
                          "Sales|Fixed Person", "-----Research-----", "New Two|Research|new2"}));

    // And the real pass wrote what its lines say.
    const QString disabledState = program == Directory ? "BLOCKED" : "ACTIVE";
    QCOMPARE(db->Rows("SELECT \"Login\", account_state, \"FullName\", \"Department\" FROM users ORDER BY \"Login\""),
             (QList<QStringList>{{"ALee", "ACTIVE", "Ann Lee", "sales"},
                                 {"fixed", "ACTIVE", "Old Name", "Old Dept"},
                                 {"keep", "BLOCKED", "Old Name", "Old Dept"},
                                 {"new1", "ACTIVE", "New Again", "SUPPORT"},
                                 {"new2", disabledState, "New Two", "Research"}}));
    QCOMPARE(db->Departments(), (QStringList{"Research", "Sales", "Support"}));
    QCOMPARE(db->Count("login_pas"), 5);
}

void TestAccountSynchroniser::FailingStatementUndoesTheRun_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("failing");  // which statement the database refuses
    for (const QString& engine : Engines) {
        for (const QString failing : {"department", "login", "account", "update"})
            QTest::newRow(qPrintable(engine + u'/' + failing)) << engine << failing;
    }
}

void TestAccountSynchroniser::FailingStatementUndoesTheRun()
{
    QFETCH(QString, engine);
    QFETCH(QString, failing);
    auto db = NewDatabase(engine);
    db->AddAccount("old", "yes");
    db->AddAccount("refused-update", "yes");
    db->AddAccount("waiting", "yes");
    db->Exec("INSERT INTO \"Departments\" (\"Department\") VALUES ('Old Dept')");
    // The database refuses one value, as a constraint of its owner would.
    const QMap<QString, std::pair<QString, QString>> triggers{
        {"department", {"INSERT ON \"Departments\"", "NEW.\"Department\" = 'Refused Dept'"}},
        {"login", {"INSERT ON login_pas", "NEW.\"Login\" = 'refused'"}},
        {"account", {"INSERT ON users", "NEW.\"Login\" = 'refused'"}},
        {"update", {"UPDATE ON users", "NEW.\"FullName\" = 'Refused Name'"}}};
    const auto& [event, condition] = triggers.value(failing);
    if (engine != Postgresql) {
        db->Exec(QStringLiteral("CREATE TRIGGER refuse BEFORE %1 WHEN %2 BEGIN SELECT RAISE(ABORT, 'refused by "
                                "the database owner'); END")
                     .arg(event, condition));
    } else {
        db->Exec(
            "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused "
            "by the database owner'; END $$");
        db->Exec(QStringLiteral("CREATE TRIGGER refuse BEFORE %1 FOR EACH ROW WHEN (%2) EXECUTE FUNCTION refuse()")
                     .arg(event, condition));
    }
    const QStringList before = db->Contents();

    Run run(SynchroniserPolicy::Spreadsheet);
    run.Begin(db->text);
    run.Pass({Person("first", "First New", "Sales"), Person("old", "Old Updated", "Sales")});
    const QStringList memo1Before = run.memo1.lines;
    const QStringList memo2Before = run.memo2.lines;
    try {
        if (failing == "department") {
            run.Department("Refused Dept");
        } else if (failing == "update") {
            run.Apply({Person("refused-update", "Refused Name", "Sales")});
        } else {
            run.Apply({Person("refused", "Refused Person", "Sales")});
        }
        QFAIL("the refused statement raised no error");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains("refused by the database owner"), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(run.sync.DatabaseDisplayName()), qPrintable(error.Message()));
        QVERIFY2(!error.Message().contains(postgres_.Password()), qPrintable(error.Message()));
    }
    // A refused statement tells nothing.
    QCOMPARE(run.memo1.lines, memo1Before);
    QCOMPARE(run.memo2.lines, memo2Before);
    run.sync.DiscardChanges();

    // Nothing of the run is left, not even what went before the failure.
    QCOMPARE(db->Contents(), before);

    // The next run on the same connection starts from the database as it
    // is: the department the undone run created is created again.
    run.ClearPanes();
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    run.sync.StartPass(false);
    run.Pass({Person("second", "Second New", "Sales")});
    run.sync.CommitChanges();
    QCOMPARE(run.memo2.lines, (QStringList{"-----Sales-----", "Second New|Sales|second"}));
    QCOMPARE(db->User("second").mid(0, 4), (QStringList{"ACTIVE", "second", "OFFLINE", "Second New"}));
    QCOMPARE(db->User("waiting").value(0), "BLOCKED");
    QCOMPARE(db->Departments(), (QStringList{"Old Dept", "Sales"}));
    QCOMPARE(db->Column("SELECT \"Login\" FROM login_pas ORDER BY \"Login\""),
             (QStringList{"old", "refused-update", "second", "waiting"}));
}

void TestAccountSynchroniser::OthersSeeTheRunOnlyAfterCommit_data()
{
    AddEngineRows("another connection");
}

void TestAccountSynchroniser::OthersSeeTheRunOnlyAfterCommit()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    db->AddAccount("old", "yes");
    const QStringList before = db->Contents();

    Run run(SynchroniserPolicy::Directory);
    run.Begin(db->text);
    run.Pass({Person("old", "Old Updated", "Sales"), Person("fresh", "Fresh One", "Sales")});
    QCOMPARE(db->Contents(), before);
    // Nothing is committed behind the run's back while the program waits.
    QTest::qWait(500);
    QCOMPARE(db->Contents(), before);

    run.sync.CommitChanges();
    QCOMPARE(db->Rows("SELECT \"Login\", account_state, \"FullName\" FROM users ORDER BY \"Login\""),
             (QList<QStringList>{{"fresh", "ACTIVE", "Fresh One"}, {"old", "ACTIVE", "Old Updated"}}));
    QCOMPARE(db->Departments(), QStringList{"Sales"});
    QCOMPARE(db->Count("login_pas"), 2);
}

void TestAccountSynchroniser::FailingCommitUndoesTheRun_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("reason");
    // With the rollback journal a commit must wait for every reader.
    QTest::newRow("sqlite-rollback-journal/reader keeps the file") << SqliteJournal << "locked";
    QTest::newRow("postgresql/deferred constraint") << Postgresql << "one_email";
}

void TestAccountSynchroniser::FailingCommitUndoesTheRun()
{
    QFETCH(QString, engine);
    QFETCH(QString, reason);
    auto db = NewDatabase(engine);
    db->AddAccount("old", "yes");
    if (engine == Postgresql)
        db->Exec("ALTER TABLE users ADD CONSTRAINT one_email UNIQUE (\"Email\") DEFERRABLE INITIALLY DEFERRED");
    const QStringList before = db->Contents();

    RecUser twin1 = Person("twin1", "Twin One", "Sales");
    RecUser twin2 = Person("twin2", "Twin Two", "Sales");
    twin1.Email = twin2.Email = "twins@example.org";
    Run run(SynchroniserPolicy::Directory);
    run.Begin(db->text);
    run.Pass({Person("old", "Old Updated", "Sales"), twin1, twin2});
    if (engine != Postgresql) {
        db->Exec("BEGIN");
        QCOMPARE(db->Count("users"), 1);  // the reader holds its lock until its transaction ends
    }
    try {
        run.sync.CommitChanges();
        QFAIL("the commit did not fail");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(reason), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(run.sync.DatabaseDisplayName()), qPrintable(error.Message()));
    }
    if (engine != Postgresql)
        db->Exec("ROLLBACK");
    QCOMPARE(db->Contents(), before);
    // The run is over: nothing more can be written in it.
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.UpsertAccount(Person("late", "Late", "Sales")));

    // The next run on the same connection works.
    twin2.Email = "twin2@example.org";
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    run.sync.StartPass(false);
    run.Pass({Person("old", "Old Updated", "Sales"), twin1, twin2});
    run.sync.CommitChanges();
    QCOMPARE(db->Rows("SELECT \"Login\", \"FullName\", \"Email\" FROM users ORDER BY \"Login\""),
             (QList<QStringList>{{"old", "Old Updated", "old@example.org"},
                                 {"twin1", "Twin One", "twins@example.org"},
                                 {"twin2", "Twin Two", "twin2@example.org"}}));
    QCOMPARE(db->Departments(), QStringList{"Sales"});
}

void TestAccountSynchroniser::ReadOnlyChangesCannotWrite_data()
{
    AddEngineRows("read only");
}

void TestAccountSynchroniser::ReadOnlyChangesCannotWrite()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    db->AddAccount("old", "yes");
    const QStringList before = db->Contents();
    const QList<RecUser> source{Person("old", "Old Updated", "Sales"), Person("fresh", "Fresh One", "Sales")};

    Run run(SynchroniserPolicy::Directory);
    run.Begin(db->text, AccountSynchroniser::Access::ReadOnly, true);
    QCOMPARE(run.sync.Snapshot().Accounts().size(), size_t(1));
    // A dry pass (what a preview does) works.
    run.Pass(source);
    QCOMPARE(run.memo1.lines, (QStringList{DataBaseLoadOk, SetAccountStateOk, "Sales|Old Updated"}));
    QCOMPARE(run.memo2.lines, (QStringList{"-----Sales-----", "Fresh One|Sales|fresh"}));
    // A real pass is refused by the database itself.
    run.ClearPanes();
    run.sync.StartPass(false);
    try {
        run.sync.BlockUpdatableAccounts();
        QFAIL("a read-only transaction wrote");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(QRegularExpression("read-?only", QRegularExpression::CaseInsensitiveOption)),
                 qPrintable(error.Message()));
    }
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.Apply({Person("fresh", "Fresh One", "Sales")}));
    QVERIFY(run.memo1.lines.isEmpty() && run.memo2.lines.isEmpty());
    run.sync.DiscardChanges();
    QCOMPARE(db->Contents(), before);

    // The connection writes again in the next write transaction.
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    run.sync.StartPass(false);
    run.Pass(source);
    run.sync.CommitChanges();
    QCOMPARE(db->Column("SELECT \"FullName\" FROM users ORDER BY \"Login\""),
             (QStringList{"Fresh One", "Old Updated"}));
}

void TestAccountSynchroniser::MissingTableOrColumn_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("change");   // what the database's owner did to the shipped tables
    QTest::addColumn<QString>("refusal");  // empty: the run works
    for (const QString& engine : Engines) {
        const auto row = [&engine](const char* name) { return &QTest::newRow(qPrintable(engine + u'/' + name)); };
        *row("users without Telephone") << engine << Spreadsheet << "ALTER TABLE users DROP COLUMN \"Telephone\""
                                        << "The table \"users\" of the user database %1 has no column \"Telephone\"";
        *row("login_pas without password")
            << engine << Directory << "ALTER TABLE login_pas DROP COLUMN \"password\""
            << "The table \"login_pas\" of the user database %1 has no column \"password\"";
        *row("no Departments table") << engine << Directory << "DROP TABLE \"Departments\""
                                     << "The user database %1 has no table \"Departments\"";
        *row("no users table") << engine << Spreadsheet << "DROP TABLE users"
                               << "The user database %1 has no table \"users\"";
        *row("users without Description, directory")
            << engine << Directory << "ALTER TABLE users DROP COLUMN \"Description\""
            << "The table \"users\" of the user database %1 has no column \"Description\"";
        // The spreadsheet program never writes Description.
        *row("users without Description, spreadsheet")
            << engine << Spreadsheet << "ALTER TABLE users DROP COLUMN \"Description\"" << QString();
    }
    // A name created without quotes is lower case on PostgreSQL: the
    // tables are then not the ones the programs write.
    QTest::newRow("postgresql/Telephone in lower case")
        << Postgresql << Directory << "ALTER TABLE users RENAME COLUMN \"Telephone\" TO telephone"
        << "The table \"users\" of the user database %1 has no column \"Telephone\"";
}

void TestAccountSynchroniser::MissingTableOrColumn()
{
    QFETCH(QString, engine);
    QFETCH(QString, program);
    QFETCH(QString, change);
    QFETCH(QString, refusal);
    auto db = NewDatabase(engine);
    db->AddAccount("old", "yes");
    db->Exec("INSERT INTO \"Departments\" (\"Department\") VALUES ('Old Dept')");
    db->Exec(change);
    const QStringList before = db->Contents();

    Run run(PolicyOf(program));
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    if (refusal.isEmpty()) {
        run.sync.BeginChanges(AccountSynchroniser::Access::Write);
        run.sync.StartPass(false);
        run.Pass({Person("old", "Old Updated", "Sales"), Person("fresh", "Fresh One", "Sales")});
        run.sync.CommitChanges();
        QCOMPARE(db->Column("SELECT \"FullName\" FROM users ORDER BY \"Login\""),
                 (QStringList{"Fresh One", "Old Updated"}));
        return;
    }
    try {
        run.sync.BeginChanges(AccountSynchroniser::Access::Write);
        QFAIL("a user database without all its tables and columns was accepted");
    } catch (const VelmoraError& error) {
        QCOMPARE(error.Message(),
                 refusal.arg(run.sync.DatabaseDisplayName()) + QStringLiteral(": nothing was changed."));
    }
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
    // Nor does a read-only run start.
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BeginChanges(AccountSynchroniser::Access::ReadOnly));
    QCOMPARE(db->Contents(), before);
    QCOMPARE(run.memo2.lines, QStringList{});
    QCOMPARE(run.memo1.lines, program == Directory ? QStringList{DataBaseLoadOk} : QStringList{});
}

void TestAccountSynchroniser::Passwords_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("maxDigits");
    QTest::newRow("directory") << Directory << 8;
    QTest::newRow("spreadsheet") << Spreadsheet << 6;
}

void TestAccountSynchroniser::Passwords()
{
    QFETCH(QString, program);
    QFETCH(int, maxDigits);
    Run run(PolicyOf(program));
    const QRegularExpression form(QStringLiteral("^(0|[1-9][0-9]{0,%1})$").arg(maxDigits - 1));
    QSet<QString> seen;
    QList<int> lengths(maxDigits + 1, 0);
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) {
        const QString password = run.sync.MakeInitialPassword();
        QVERIFY2(form.match(password).hasMatch(), qPrintable(password));
        seen.insert(password);
        ++lengths[password.size()];
    }
    // Uniform below 10^maxDigits: nine in ten have all the digits, one in
    // ten one digit fewer; and practically no repeats.
    QVERIFY2(lengths[maxDigits] > draws * 85 / 100, qPrintable(QString::number(lengths[maxDigits])));
    QVERIFY2(lengths[maxDigits - 1] > draws * 7 / 100, qPrintable(QString::number(lengths[maxDigits - 1])));
    QVERIFY(seen.size() > draws * 95 / 100);
}

void TestAccountSynchroniser::PathThatNamesNoFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << QString();
    QTest::newRow("missing file") << dir_.filePath("missing/UsersDB.sqlite");
    QTest::newRow("missing file in existing folder") << dir_.filePath("UsersDB-missing.sqlite");
    QTest::newRow("folder") << dir_.path();
}

void TestAccountSynchroniser::PathThatNamesNoFile()
{
    QFETCH(QString, path);
    auto db = NewDatabase(Sqlite);
    db->AddAccount("old", "yes");
    const QStringList before = db->Contents();
    // Everything in the folder but the open database and its WAL files.
    const auto otherFiles = [&] {
        QStringList names = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        names.removeIf([&](const QString& name) { return name.startsWith(QFileInfo(db->text).fileName()); });
        return names;
    };
    const QStringList filesBefore = otherFiles();

    Run run(SynchroniserPolicy::Directory);
    QVERIFY(run.sync.OpenUserDatabase(db->text));  // a previous run's connection
    QVERIFY(!run.sync.OpenUserDatabase(path));
    QCOMPARE(run.memo1.lines, QStringList{DataBaseLoadOk});
    QVERIFY(run.memo2.lines.isEmpty());
    // The previous connection is closed; nothing was created or changed.
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BeginChanges(AccountSynchroniser::Access::Write));
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
    QCOMPARE(otherFiles(), filesBefore);
    QVERIFY(path.isEmpty() || QFileInfo(path).isDir() || !QFileInfo::exists(path));
    QCOMPARE(db->Contents(), before);
    QCOMPARE(run.memo1.lines, QStringList{DataBaseLoadOk});
}

void TestAccountSynchroniser::FileThatIsNoUserDatabase_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QString>("reason");
    QTest::newRow("text file") << QByteArray("Name;Login\nAnn;alee\n") << QString() << "not a database";
    QTest::newRow("empty file") << QByteArray() << QString() << "no table \"login_pas\"";
    QTest::newRow("table missing") << QByteArray() << "CREATE TABLE login_pas (Login TEXT, password TEXT);"
                                   << "no table \"users\"";
}

void TestAccountSynchroniser::FileThatIsNoUserDatabase()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, schema);
    QFETCH(QString, reason);
    const QString path = dir_.filePath(QStringLiteral("odd%1.db").arg(++databases_));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    if (!schema.isEmpty())
        ExecuteSqlite(path, schema);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    Run run(SynchroniserPolicy::Spreadsheet);
    try {
        // Found on opening, or at the latest when the run begins.
        if (run.sync.OpenUserDatabase(path))
            run.sync.BeginChanges(AccountSynchroniser::Access::Write);
        QFAIL("a file that is no user database was accepted");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(reason), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QDir::toNativeSeparators(path)), qPrintable(error.Message()));
    }
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
    run.sync.CloseUserDatabase();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    QVERIFY(run.memo1.lines.isEmpty() && run.memo2.lines.isEmpty());
}

void TestAccountSynchroniser::ServerThatCannotBeReached_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("opens");
    const int closedPort = FreeLoopbackPort();
    QTest::newRow("nothing listens")
        << QStringLiteral("postgresql://velmora:Secret-Pw-42@127.0.0.1:%1/usersdb").arg(closedPort)
        << "Connection refused"
        << "Secret-Pw-42" << false;
    QTest::newRow("wrong password") << QStringLiteral("postgresql://%1:Wrong-Pw-77@127.0.0.1:%2/postgres")
                                           .arg(postgres_.User())
                                           .arg(postgres_.Port())
                                    << "password authentication failed"
                                    << "Wrong-Pw-77" << false;
    QTest::newRow("no such database") << QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/nodb")
                                             .arg(postgres_.User(), postgres_.Password())
                                             .arg(postgres_.Port())
                                      << "does not exist" << postgres_.Password() << false;
    QTest::newRow("no tables") << postgres_.Uri("postgres") << "no table \"login_pas\"" << postgres_.Password() << true;
}

void TestAccountSynchroniser::ServerThatCannotBeReached()
{
    QFETCH(QString, uri);
    QFETCH(QString, reason);
    QFETCH(QString, secret);
    QFETCH(bool, opens);
    Run run(SynchroniserPolicy::Directory);
    bool opened = false;
    try {
        opened = run.sync.OpenUserDatabase(uri);
        run.sync.BeginChanges(AccountSynchroniser::Access::ReadOnly);
        QFAIL("the server was reached");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(reason), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains("127.0.0.1"), qPrintable(error.Message()));
        QVERIFY2(!error.Message().contains(secret), qPrintable(error.Message()));
    }
    QCOMPARE(opened, opens);
    QCOMPARE(run.memo1.lines, opens ? QStringList{DataBaseLoadOk} : QStringList{});
    QVERIFY(run.memo2.lines.isEmpty());
}

void TestAccountSynchroniser::LockedSqliteDatabase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("wal") << Sqlite;
    QTest::newRow("rollback journal") << SqliteJournal;
}

void TestAccountSynchroniser::LockedSqliteDatabase()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    QCOMPARE(db->Column("PRAGMA journal_mode"), QStringList{engine == Sqlite ? "wal" : "delete"});
    db->AddAccount("ann", "yes");
    Run run(SynchroniserPolicy::Directory);
    QVERIFY(run.sync.OpenUserDatabase(db->text));

    // Another program holds a write transaction.
    db->Exec("BEGIN IMMEDIATE");
    db->Exec("INSERT INTO \"Departments\" (\"Department\") VALUES ('Other program')");
    // Looking is not held up by it, and sees the database as committed.
    run.sync.BeginChanges(AccountSynchroniser::Access::ReadOnly);
    QCOMPARE(run.sync.Snapshot().Accounts().size(), size_t(1));
    QVERIFY(!run.sync.Snapshot().HasDepartment("Other program"));
    run.sync.DiscardChanges();

    // Writing waits for the busy timeout, then gives up before anything.
    QElapsedTimer waited;
    waited.start();
    try {
        run.sync.BeginChanges(AccountSynchroniser::Access::Write);
        QFAIL("a locked database was written");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains("locked"), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QDir::toNativeSeparators(db->text)), qPrintable(error.Message()));
    }
    QVERIFY2(waited.elapsed() >= 4500 && waited.elapsed() < 30000, qPrintable(QString::number(waited.elapsed())));
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
    QCOMPARE(run.memo1.lines, QStringList{DataBaseLoadOk});
    db->Exec("ROLLBACK");
    QCOMPARE(db->User("ann").value(0), "ACTIVE");

    // Once the other program is done, the run can write.
    run.sync.BeginChanges(AccountSynchroniser::Access::Write);
    run.sync.StartPass(false);
    run.sync.BlockUpdatableAccounts();
    run.sync.CommitChanges();
    QCOMPARE(db->User("ann").value(0), "BLOCKED");
}

void TestAccountSynchroniser::FailedBeginEndsTheChanges()
{
    auto db = NewDatabase(Sqlite);
    db->AddAccount("ann", "yes");
    Run run(SynchroniserPolicy::Spreadsheet);
    // A preview's transaction, then a write run that cannot start because
    // another program writes.
    run.Begin(db->text, AccountSynchroniser::Access::ReadOnly, true);
    db->Exec("BEGIN IMMEDIATE");
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BeginChanges(AccountSynchroniser::Access::Write));
    db->Exec("ROLLBACK");

    // Neither transaction is open any more: nothing may be written, least
    // of all outside a transaction where no undo reaches it.
    run.sync.StartPass(false);
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
    run.sync.DiscardChanges();
    QCOMPARE(db->User("ann").value(0), "ACTIVE");
}

QTEST_GUILESS_MAIN(TestAccountSynchroniser)
#include "TestAccountSynchroniser.moc"
