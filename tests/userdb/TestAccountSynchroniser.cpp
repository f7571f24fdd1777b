#include "AccountSynchroniser.h"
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

#include <memory>
#include <optional>

namespace {

const QString Null = QStringLiteral("<null>");
const QString Sqlite = QStringLiteral("sqlite");
const QString SqliteJournal = QStringLiteral("sqlite-rollback-journal");
const QString Postgresql = QStringLiteral("postgresql");
// The shipped SQLite schema makes a WAL file; files in the older rollback
// journal mode must work the same.
const QStringList Engines{Sqlite, SqliteJournal, Postgresql};
const QString NotFoundMessage = QStringLiteral("Not found DataBase. Please select DataBase.");

// A user database of one engine plus a connection of its own to look into it
// (or to play another program using the same database).
class TestDatabase {
public:
    TestDatabase(QString engine, QString text, QSqlDatabase inspector)
        : engine(std::move(engine)), text(std::move(text)), connection_(inspector.connectionName())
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

// The run's outputs and its synchroniser.
struct Run {
    explicit Run(SynchroniserVariant variant) : sync(variant, memo1, memo2, messages) {}
    CapturingLogPane memo1;
    CapturingLogPane memo2;
    CapturingMessages messages;
    AccountSynchroniser sync;
};

}  // namespace

class TestAccountSynchroniser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void operationsNeedAnOpenDatabase();
    void blockAll_data();
    void blockAll();
    void paneLinesAndValues_data();
    void paneLinesAndValues();
    void updateTouchesOnlyYesRows_data();
    void updateTouchesOnlyYesRows();
    void departmentsIgnoreCase_data();
    void departmentsIgnoreCase();
    void emptyValuesAreEmptyText_data();
    void emptyValuesAreEmptyText();
    void loginWithoutAccount_data();
    void loginWithoutAccount();
    void secondRunCreatesNothing_data();
    void secondRunCreatesNothing();
    void loginsIgnoreCase_data();
    void loginsIgnoreCase();
    void sameLoginTwiceInOneSource_data();
    void sameLoginTwiceInOneSource();
    void valuesAreBoundAsGiven_data();
    void valuesAreBoundAsGiven();
    void failingStatementKeepsEarlierOnes_data();
    void failingStatementKeepsEarlierOnes();
    void changesReachOtherReadersSoon_data();
    void changesReachOtherReadersSoon();
    void passwords_data();
    void passwords();
    void pathThatNamesNoFile_data();
    void pathThatNamesNoFile();
    void fileThatIsNoUserDatabase_data();
    void fileThatIsNoUserDatabase();
    void serverThatCannotBeReached_data();
    void serverThatCannotBeReached();
    void lockedSqliteDatabase_data();
    void lockedSqliteDatabase();

private:
    static void AddEngineRows(const char* name)
    {
        QTest::addColumn<QString>("engine");
        for (const QString& engine : Engines)
            QTest::newRow(qPrintable(engine + u'/' + QLatin1String(name))) << engine;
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

void TestAccountSynchroniser::operationsNeedAnOpenDatabase()
{
    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.EnsureDepartment(QStringLiteral("Sales")));
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.UpsertAccount(Person("a", "A", "Sales")));
    QVERIFY(run.memo1.lines.isEmpty() && run.memo2.lines.isEmpty() && run.messages.texts.isEmpty());
}

void TestAccountSynchroniser::blockAll_data()
{
    AddEngineRows("can_update values");
}

void TestAccountSynchroniser::blockAll()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    const QList<std::pair<QString, QVariant>> rows{
        {"yes", "yes"}, {"YES", "YES"}, {"no", "no"}, {"No", "No"}, {"maybe", "maybe"}, {"empty", ""},
        {"null", QVariant(QMetaType::fromType<QString>())}, {"nein", QStringLiteral("НЕТ")}};
    for (const auto& [login, canUpdate] : rows)
        db->AddAccount(login, canUpdate);

    // A source with no accepted record: open and block only.
    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    run.sync.CommitPendingChanges();

    const QMap<QString, QString> expected{{"yes", "BLOCKED"}, {"YES", "BLOCKED"}, {"no", "ACTIVE"},
                                          {"No", "ACTIVE"},   {"maybe", "BLOCKED"}, {"empty", "BLOCKED"},
                                          {"null", "ACTIVE"}, {"nein", "BLOCKED"}};
    for (const auto& [login, state] : expected.asKeyValueRange())
        QCOMPARE(db->User(login).value(0) + u' ' + login, state + u' ' + login);
    QVERIFY(run.memo1.lines.isEmpty());
    QVERIFY(run.memo2.lines.isEmpty());
}

void TestAccountSynchroniser::paneLinesAndValues_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<SynchroniserVariant>("variant");
    QTest::addColumn<QStringList>("memo1");
    QTest::addColumn<QString>("updatedState");
    QTest::addColumn<QString>("updatedDescription");
    QTest::addColumn<QString>("newDescription");
    for (const QString& engine : Engines) {
        QTest::newRow(qPrintable(engine + "/directory"))
            << engine << SynchroniserVariant::Directory
            << QStringList{"----- DataBase load OK -----", "----- SET account_state OK -----", "Sales|Ann Lee"}
            << "BLOCKED" << "Ann's description" << "Bob's description";
        QTest::newRow(qPrintable(engine + "/spreadsheet"))
            << engine << SynchroniserVariant::Spreadsheet << QStringList{"Sales|Ann Lee"} << "ACTIVE"
            << "old desc" << Null;
    }
}

void TestAccountSynchroniser::paneLinesAndValues()
{
    QFETCH(QString, engine);
    QFETCH(SynchroniserVariant, variant);
    QFETCH(QStringList, memo1);
    QFETCH(QString, updatedState);
    QFETCH(QString, updatedDescription);
    QFETCH(QString, newDescription);
    auto db = NewDatabase(engine);
    db->AddAccount("alee", "yes");

    Run run(variant);
    QCOMPARE(run.sync.Variant(), variant);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();

    RecUser ann = Person("alee", "Ann Lee", "Sales");
    ann.AccountState = "BLOCKED";  // the directory says the account is disabled
    ann.Description = "Ann's description";
    ann.Password = run.sync.MakeInitialPassword();
    run.sync.EnsureDepartment(ann.Department);
    run.sync.UpsertAccount(ann);

    RecUser bob = Person("bnew", "Bob New", "Sales");
    bob.AccountState = "BLOCKED";  // a new account is created active all the same
    bob.Description = "Bob's description";
    bob.Password = run.sync.MakeInitialPassword();
    run.sync.EnsureDepartment(bob.Department);
    run.sync.UpsertAccount(bob);
    run.sync.CommitPendingChanges();

    QCOMPARE(run.memo1.lines, memo1);
    QCOMPARE(run.memo2.lines, (QStringList{"-----Sales-----", "Bob New|Sales|bnew"}));
    QVERIFY(run.messages.texts.isEmpty());

    QCOMPARE(db->User("alee"),
             (QStringList{updatedState, "alee", "ONLINE", "Ann Lee", "Sales", "+7 495 000-00-01",
                          "alee@example.org", "Engineer", "01.02.1980", "yes", updatedDescription}));
    QCOMPARE(db->User("bnew"),
             (QStringList{"ACTIVE", "bnew", "OFFLINE", "Bob New", "Sales", "+7 495 000-00-01", "bnew@example.org",
                          "Engineer", "01.02.1980", "yes", newDescription}));
    QCOMPARE(db->Rows("SELECT \"Login\", \"password\" FROM login_pas ORDER BY \"Login\""),
             (QList<QStringList>{{"alee", "4242"}, {"bnew", bob.Password}}));
    QCOMPARE(db->Departments(), QStringList{"Sales"});
}

void TestAccountSynchroniser::updateTouchesOnlyYesRows_data()
{
    AddEngineRows("can_update values");
}

void TestAccountSynchroniser::updateTouchesOnlyYesRows()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    db->AddAccount("capital-yes", "Yes");
    db->AddAccount("capital-no", "No", "ACTIVE");
    db->AddAccount("other", "maybe");
    db->AddAccount("null", QVariant(QMetaType::fromType<QString>()));

    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    for (const QString login : {"capital-yes", "capital-no", "other", "null"}) {
        run.sync.EnsureDepartment("Sales");
        run.sync.UpsertAccount(Person(login, "New Name", "Sales"));
    }
    run.sync.CommitPendingChanges();

    QCOMPARE(db->User("capital-yes").mid(0, 5), (QStringList{"ACTIVE", "capital-yes", "ONLINE", "New Name", "Sales"}));
    QCOMPARE(db->User("capital-no").mid(0, 5), (QStringList{"ACTIVE", "capital-no", "ONLINE", "Old Name", "Old Dept"}));
    QCOMPARE(db->User("other").mid(0, 5), (QStringList{"BLOCKED", "other", "ONLINE", "Old Name", "Old Dept"}));
    QCOMPARE(db->User("null").mid(0, 5), (QStringList{"ACTIVE", "null", "ONLINE", "Old Name", "Old Dept"}));
    // The line is written whether or not the update changed a row.
    QCOMPARE(run.memo1.lines, QStringList(4, "Sales|New Name"));
    QCOMPARE(run.memo2.lines, QStringList{"-----Sales-----"});
    QCOMPARE(db->Count("users"), 4);
}

void TestAccountSynchroniser::departmentsIgnoreCase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("storedOtherCase");
    QTest::addColumn<QStringList>("spellings");
    for (const QString& engine : Engines) {
        QTest::newRow(qPrintable(engine + "/latin"))
            << engine << "Support" << "SUPPORT" << QStringList{"Sales", "SALES", "sales"};
        QTest::newRow(qPrintable(engine + "/cyrillic"))
            << engine << "Поддержка" << "ПОДДЕРЖКА" << QStringList{"Отдел продаж", "ОТДЕЛ ПРОДАЖ", "отдел ПРОДАЖ"};
    }
}

void TestAccountSynchroniser::departmentsIgnoreCase()
{
    QFETCH(QString, engine);
    QFETCH(QString, stored);
    QFETCH(QString, storedOtherCase);
    QFETCH(QStringList, spellings);
    auto db = NewDatabase(engine);
    db->Exec("INSERT INTO \"Departments\" (\"Department\") VALUES (?)", {stored});

    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    run.sync.EnsureDepartment(storedOtherCase);
    for (int i = 0; i < spellings.size(); ++i) {
        run.sync.EnsureDepartment(spellings[i]);
        run.sync.UpsertAccount(Person(QStringLiteral("u%1").arg(i), QStringLiteral("Person %1").arg(i), spellings[i]));
    }
    run.sync.CommitPendingChanges();

    // Created once, with the first spelling; found again in the same run.
    const QStringList departments = db->Departments();
    QCOMPARE(QSet<QString>(departments.begin(), departments.end()), (QSet<QString>{stored, spellings.first()}));
    QCOMPARE(departments.size(), 2);
    QCOMPARE(run.memo2.lines.first(), "-----" + spellings.first() + "-----");
    QCOMPARE(run.memo2.lines.filter(QRegularExpression("^-----")).size(), 1);
    for (int i = 0; i < spellings.size(); ++i)
        QCOMPARE(db->User(QStringLiteral("u%1").arg(i)).value(4), spellings[i]);
}

void TestAccountSynchroniser::emptyValuesAreEmptyText_data()
{
    AddEngineRows("null QStrings");
}

void TestAccountSynchroniser::emptyValuesAreEmptyText()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    db->AddAccount("old", "yes");

    Run run(SynchroniserVariant::Directory);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    for (const QString login : {"old", "fresh"}) {
        RecUser user;  // every text null, as a record fresh from ResetUserRecord
        user.Login = login;
        user.FullName = "Somebody";
        run.sync.EnsureDepartment(user.Department);
        run.sync.EnsureDepartment(QString(""));
        run.sync.UpsertAccount(user);
    }
    run.sync.CommitPendingChanges();

    QCOMPARE(run.memo2.lines, (QStringList{"----------", "Somebody||fresh"}));
    QCOMPARE(db->Rows("SELECT \"Department\" FROM \"Departments\""), QList<QStringList>{{""}});
    QCOMPARE(db->User("old"), (QStringList{"", "old", "ONLINE", "Somebody", "", "", "", "", "", "yes", ""}));
    QCOMPARE(db->User("fresh"), (QStringList{"ACTIVE", "fresh", "OFFLINE", "Somebody", "", "", "", "", "", "yes", ""}));
    QCOMPARE(db->Rows("SELECT \"password\" FROM login_pas WHERE \"Login\" = 'fresh'"), QList<QStringList>{{""}});
}

void TestAccountSynchroniser::loginWithoutAccount_data()
{
    AddEngineRows("ghost login");
}

void TestAccountSynchroniser::loginWithoutAccount()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    db->Exec("INSERT INTO login_pas (\"Login\", \"password\") VALUES ('ghost', '77')");

    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    run.sync.EnsureDepartment("Sales");
    run.sync.UpsertAccount(Person("ghost", "Ghost Writer", "Sales"));
    run.sync.CommitPendingChanges();

    QCOMPARE(run.memo1.lines, QStringList{"Sales|Ghost Writer"});
    QCOMPARE(run.memo2.lines, QStringList{"-----Sales-----"});
    QCOMPARE(db->Count("users"), 0);
    QCOMPARE(db->Rows("SELECT \"Login\", \"password\" FROM login_pas"), (QList<QStringList>{{"ghost", "77"}}));
}

void TestAccountSynchroniser::secondRunCreatesNothing_data()
{
    AddEngineRows("unchanged source");
}

void TestAccountSynchroniser::secondRunCreatesNothing()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    const QList<RecUser> source{Person("ann", "Ann", "Sales"), Person("bob", "Bob", "Support"),
                                Person("cyd", "Cyd", "SALES")};
    Run run(SynchroniserVariant::Directory);
    for (int pass = 1; pass <= 2; ++pass) {
        run.memo1.lines.clear();
        run.memo2.lines.clear();
        QVERIFY(run.sync.OpenUserDatabase(db->text));
        run.sync.BlockUpdatableAccounts();
        for (RecUser user : source) {
            user.Password = run.sync.MakeInitialPassword();
            run.sync.EnsureDepartment(user.Department);
            run.sync.UpsertAccount(user);
        }
        run.sync.CommitPendingChanges();
        if (pass == 1) {
            QCOMPARE(run.memo2.lines, (QStringList{"-----Sales-----", "Ann|Sales|ann", "-----Support-----",
                                                   "Bob|Support|bob", "Cyd|SALES|cyd"}));
        }
    }
    QCOMPARE(run.memo2.lines, QStringList{});
    QCOMPARE(run.memo1.lines, (QStringList{"----- DataBase load OK -----", "----- SET account_state OK -----",
                                           "Sales|Ann", "Support|Bob", "SALES|Cyd"}));
    QCOMPARE(db->Count("users"), 3);
    QCOMPARE(db->Count("login_pas"), 3);
    QCOMPARE(db->Count("\"Departments\""), 2);
    QCOMPARE(db->Column("SELECT DISTINCT account_state FROM users"), QStringList{"ACTIVE"});
}

void TestAccountSynchroniser::loginsIgnoreCase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("passLogin");    // spelling in login_pas
    QTest::addColumn<QString>("usersLogin");   // spelling in users
    QTest::addColumn<QString>("recordLogin");  // spelling in the source
    for (const QString& engine : Engines) {
        QTest::newRow(qPrintable(engine + "/latin")) << engine << "ALee" << "ALee" << "alee";
        QTest::newRow(qPrintable(engine + "/cyrillic")) << engine << "Иван.Петров" << "Иван.Петров" << "ИВАН.ПЕТРОВ";
        QTest::newRow(qPrintable(engine + "/cyrillic, tables differ"))
            << engine << "мария" << "МАРИЯ" << "Мария";
        QTest::newRow(qPrintable(engine + "/greek final sigma")) << engine << "ΟΔΥΣΣΕΑΣ" << "ΟΔΥΣΣΕΑΣ" << "οδυσσεας";
    }
}

void TestAccountSynchroniser::loginsIgnoreCase()
{
    QFETCH(QString, engine);
    QFETCH(QString, passLogin);
    QFETCH(QString, usersLogin);
    QFETCH(QString, recordLogin);
    auto db = NewDatabase(engine);
    db->Exec("INSERT INTO login_pas (\"Login\", \"password\") VALUES (?, '4242')", {passLogin});
    db->Exec("INSERT INTO users (account_state, \"Login\", \"FullName\", can_update) VALUES ('ACTIVE', ?, 'Old', "
             "'yes')",
             {usersLogin});

    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    run.sync.EnsureDepartment("Sales");
    run.sync.UpsertAccount(Person(recordLogin, "New Name", "Sales"));
    run.sync.CommitPendingChanges();

    QCOMPARE(run.memo1.lines, QStringList{"Sales|New Name"});
    QCOMPARE(run.memo2.lines, QStringList{"-----Sales-----"});
    QCOMPARE(db->Rows("SELECT \"Login\", account_state, \"FullName\" FROM users"),
             (QList<QStringList>{{usersLogin, "ACTIVE", "New Name"}}));
    QCOMPARE(db->Column("SELECT \"Login\" FROM login_pas"), QStringList{passLogin});
}

void TestAccountSynchroniser::sameLoginTwiceInOneSource_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("secondLogin");
    for (const QString& engine : Engines) {
        QTest::newRow(qPrintable(engine + "/same spelling")) << engine << "dup";
        QTest::newRow(qPrintable(engine + "/other case")) << engine << "DUP";
    }
}

void TestAccountSynchroniser::sameLoginTwiceInOneSource()
{
    QFETCH(QString, engine);
    QFETCH(QString, secondLogin);
    auto db = NewDatabase(engine);

    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    RecUser first = Person("dup", "First Person", "Sales");
    first.Password = "111";
    RecUser second = Person(secondLogin, "Second Person", "Sales");
    second.Password = "222";
    for (const RecUser& user : {first, second}) {
        run.sync.EnsureDepartment(user.Department);
        run.sync.UpsertAccount(user);
    }
    run.sync.CommitPendingChanges();

    QCOMPARE(run.memo2.lines, (QStringList{"-----Sales-----", "First Person|Sales|dup"}));
    QCOMPARE(run.memo1.lines, QStringList{"Sales|Second Person"});
    QCOMPARE(db->Rows("SELECT \"Login\", \"password\" FROM login_pas"), (QList<QStringList>{{"dup", "111"}}));
    QCOMPARE(db->Rows("SELECT \"Login\", \"FullName\" FROM users"), (QList<QStringList>{{"dup", "Second Person"}}));
}

void TestAccountSynchroniser::valuesAreBoundAsGiven_data()
{
    AddEngineRows("quotes and spaces");
}

void TestAccountSynchroniser::valuesAreBoundAsGiven()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    RecUser user = Person("o'brien\"; --", " Seán O'Brien'); DROP TABLE users; -- ", "R&D \"x\" 'y' ");
    user.Telephone = "  ";
    Run run(SynchroniserVariant::Directory);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    run.sync.EnsureDepartment(user.Department);
    run.sync.UpsertAccount(user);
    user.JobTitle = "Boss ?";  // and once more on the update path
    run.sync.UpsertAccount(user);
    run.sync.CommitPendingChanges();

    QCOMPARE(db->User(user.Login),
             (QStringList{"ACTIVE", user.Login, "OFFLINE", user.FullName, user.Department, "  ", user.Email,
                          "Boss ?", user.Birth, "yes", user.Description}));
    QCOMPARE(db->Departments(), QStringList{user.Department});
    QCOMPARE(run.memo2.lines.last(), user.FullName + '|' + user.Department + '|' + user.Login);
}

void TestAccountSynchroniser::failingStatementKeepsEarlierOnes_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("failing");  // which statement the database refuses
    for (const QString& engine : Engines) {
        for (const QString failing : {"department", "login", "account", "update"})
            QTest::newRow(qPrintable(engine + u'/' + failing)) << engine << failing;
    }
}

void TestAccountSynchroniser::failingStatementKeepsEarlierOnes()
{
    QFETCH(QString, engine);
    QFETCH(QString, failing);
    auto db = NewDatabase(engine);
    db->AddAccount("old", "yes");
    db->AddAccount("refused-update", "yes");
    db->AddAccount("waiting", "yes");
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
        db->Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused "
                 "by the database owner'; END $$");
        db->Exec(QStringLiteral("CREATE TRIGGER refuse BEFORE %1 FOR EACH ROW WHEN (%2) EXECUTE FUNCTION refuse()")
                     .arg(event, condition));
    }

    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    run.sync.EnsureDepartment("Sales");
    run.sync.UpsertAccount(Person("first", "First New", "Sales"));
    run.sync.UpsertAccount(Person("old", "Old Updated", "Sales"));
    const QStringList memo1Before = run.memo1.lines;
    const QStringList memo2Before = run.memo2.lines;
    try {
        if (failing == "department") {
            run.sync.EnsureDepartment("Refused Dept");
        } else if (failing == "update") {
            run.sync.UpsertAccount(Person("refused-update", "Refused Name", "Sales"));
        } else {
            run.sync.UpsertAccount(Person("refused", "Refused Person", "Sales"));
        }
        QFAIL("the refused statement raised no error");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains("refused by the database owner"), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QDir::toNativeSeparators(db->text)) || engine == Postgresql,
                 qPrintable(error.Message()));
    }
    QCOMPARE(run.memo1.lines, memo1Before);
    QCOMPARE(run.memo2.lines, memo2Before);

    // Another reader sees everything before the failure, without the
    // synchroniser being closed or asked to commit.
    QCOMPARE(db->User("waiting").value(0), "BLOCKED");
    QCOMPARE(db->User("old").mid(0, 4), (QStringList{"ACTIVE", "old", "ONLINE", "Old Updated"}));
    QCOMPARE(db->User("first").mid(0, 4), (QStringList{"ACTIVE", "first", "OFFLINE", "First New"}));
    QCOMPARE(db->Departments(), QStringList{"Sales"});
    QCOMPARE(db->User("refused-update").value(3), "Old Name");
    // A login and its account go in together or not at all.
    QCOMPARE(db->Column("SELECT \"Login\" FROM login_pas ORDER BY \"Login\""),
             (QStringList{"first", "old", "refused-update", "waiting"}));
    QCOMPARE(db->Count("users"), 4);

    // The next run starts afresh on the same synchroniser.
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    run.sync.CloseUserDatabase();
    QCOMPARE(db->User("old").value(0), "BLOCKED");
}

void TestAccountSynchroniser::changesReachOtherReadersSoon_data()
{
    AddEngineRows("event loop");
}

void TestAccountSynchroniser::changesReachOtherReadersSoon()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    Run run(SynchroniserVariant::Spreadsheet);
    QVERIFY(run.sync.OpenUserDatabase(db->text));
    run.sync.BlockUpdatableAccounts();
    run.sync.EnsureDepartment("Sales");
    run.sync.UpsertAccount(Person("soon", "Seen Soon", "Sales"));
    // The run ends and the window goes back to its event loop; the change
    // must show without a further call.
    QTRY_COMPARE_WITH_TIMEOUT(db->Count("users"), 1, 1000);
    QCOMPARE(db->Departments(), QStringList{"Sales"});
}

void TestAccountSynchroniser::passwords_data()
{
    QTest::addColumn<SynchroniserVariant>("variant");
    QTest::addColumn<int>("maxDigits");
    QTest::newRow("directory") << SynchroniserVariant::Directory << 8;
    QTest::newRow("spreadsheet") << SynchroniserVariant::Spreadsheet << 6;
}

void TestAccountSynchroniser::passwords()
{
    QFETCH(SynchroniserVariant, variant);
    QFETCH(int, maxDigits);
    Run run(variant);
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

void TestAccountSynchroniser::pathThatNamesNoFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << QString();
    QTest::newRow("missing file") << dir_.filePath("missing/UsersDB.sqlite");
    QTest::newRow("missing file in existing folder") << dir_.filePath("UsersDB-missing.sqlite");
    QTest::newRow("folder") << dir_.path();
}

void TestAccountSynchroniser::pathThatNamesNoFile()
{
    QFETCH(QString, path);
    auto db = NewDatabase(Sqlite);
    // Everything in the folder but the open database and its WAL files.
    const auto otherFiles = [&] {
        QStringList names = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        names.removeIf([&](const QString& name) { return name.startsWith(QFileInfo(db->text).fileName()); });
        return names;
    };
    const QStringList filesBefore = otherFiles();

    Run run(SynchroniserVariant::Directory);
    QVERIFY(run.sync.OpenUserDatabase(db->text));  // a previous run's connection
    QVERIFY(!run.sync.OpenUserDatabase(path));
    QCOMPARE(run.messages.texts, QStringList{NotFoundMessage});
    QCOMPARE(run.memo1.lines, QStringList{"----- DataBase load OK -----"});
    QVERIFY(run.memo2.lines.isEmpty());
    // The previous connection is closed; nothing was created.
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
    QCOMPARE(otherFiles(), filesBefore);
    QVERIFY(path.isEmpty() || QFileInfo(path).isDir() || !QFileInfo::exists(path));
}

void TestAccountSynchroniser::fileThatIsNoUserDatabase_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QString>("reason");
    QTest::newRow("text file") << QByteArray("Name;Login\nAnn;alee\n") << QString() << "not a database";
    QTest::newRow("empty file") << QByteArray() << QString() << "login_pas";
    QTest::newRow("table missing") << QByteArray() << "CREATE TABLE login_pas (Login TEXT, password TEXT);"
                                   << "users";
}

void TestAccountSynchroniser::fileThatIsNoUserDatabase()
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

    Run run(SynchroniserVariant::Spreadsheet);
    try {
        run.sync.OpenUserDatabase(path);
        QFAIL("a file that is no user database was opened");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(reason), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QDir::toNativeSeparators(path)), qPrintable(error.Message()));
    }
    QVERIFY(run.messages.texts.isEmpty());
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run.sync.BlockUpdatableAccounts());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
}

void TestAccountSynchroniser::serverThatCannotBeReached_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("secret");
    const int closedPort = FreeLoopbackPort();
    QTest::newRow("nothing listens")
        << QStringLiteral("postgresql://velmora:Secret-Pw-42@127.0.0.1:%1/usersdb").arg(closedPort)
        << "Connection refused" << "Secret-Pw-42";
    QTest::newRow("wrong password")
        << QStringLiteral("postgresql://%1:Wrong-Pw-77@127.0.0.1:%2/postgres").arg(postgres_.User()).arg(postgres_.Port())
        << "password authentication failed" << "Wrong-Pw-77";
    QTest::newRow("no such database")
        << QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/nodb").arg(postgres_.User(), postgres_.Password()).arg(postgres_.Port())
        << "does not exist" << postgres_.Password();
    QTest::newRow("no tables") << postgres_.Uri("postgres") << "login_pas" << postgres_.Password();
}

void TestAccountSynchroniser::serverThatCannotBeReached()
{
    QFETCH(QString, uri);
    QFETCH(QString, reason);
    QFETCH(QString, secret);
    Run run(SynchroniserVariant::Directory);
    try {
        run.sync.OpenUserDatabase(uri);
        QFAIL("the server was reached");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(reason), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains("127.0.0.1"), qPrintable(error.Message()));
        QVERIFY2(!error.Message().contains(secret), qPrintable(error.Message()));
    }
    QVERIFY(run.messages.texts.isEmpty());
    QVERIFY(run.memo1.lines.isEmpty());
}

void TestAccountSynchroniser::lockedSqliteDatabase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("wal") << Sqlite;
    QTest::newRow("rollback journal") << SqliteJournal;
}

void TestAccountSynchroniser::lockedSqliteDatabase()
{
    QFETCH(QString, engine);
    auto db = NewDatabase(engine);
    QCOMPARE(db->Column("PRAGMA journal_mode"), QStringList{engine == Sqlite ? "wal" : "delete"});
    db->AddAccount("ann", "yes");
    Run run(SynchroniserVariant::Directory);
    QVERIFY(run.sync.OpenUserDatabase(db->text));

    // Another program holds a write transaction.
    db->Exec("BEGIN IMMEDIATE");
    db->Exec("INSERT INTO \"Departments\" (\"Department\") VALUES ('Other program')");
    QElapsedTimer waited;
    waited.start();
    try {
        run.sync.BlockUpdatableAccounts();
        QFAIL("a locked database was written");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains("locked"), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QDir::toNativeSeparators(db->text)), qPrintable(error.Message()));
    }
    QVERIFY2(waited.elapsed() >= 4500 && waited.elapsed() < 30000, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(run.memo1.lines, QStringList{"----- DataBase load OK -----"});
    db->Exec("ROLLBACK");
    QCOMPARE(db->User("ann").value(0), "ACTIVE");

    // Once the other program is done, the run can write.
    run.sync.BlockUpdatableAccounts();
    run.sync.CommitPendingChanges();
    QCOMPARE(db->User("ann").value(0), "BLOCKED");
}

QTEST_GUILESS_MAIN(TestAccountSynchroniser)
#include "TestAccountSynchroniser.moc"
