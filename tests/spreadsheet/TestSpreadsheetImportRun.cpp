// Whole spreadsheet runs: a real workbook file, a real SQLite user database,
// the spreadsheet variant of the synchroniser; only the window is replaced
// by capturing panes, a capturing message box and a counting event pump.

#include "AccountSynchroniser.h"
#include "SpreadsheetImportRun.h"
#include "TestSupport.h"
#include "VelmoraError.h"
#include "WorkbookReader.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

namespace {

const QString kDataBaseNotFound = QStringLiteral("Not found DataBase. Please select DataBase.");
const QString kInputNotFound = QStringLiteral("Not found Input. Please select Input.");

QString Fixture(const QString& name)
{
    return QStringLiteral(VELMORA_RUN_FIXTURES "/") + name;
}

QStringList QueryRows(const QString& path, const QString& sql)
{
    return QuerySqliteRows(path, sql);
}

// users rows by login: every column but Login, in table order.
QMap<QString, QString> UsersByLogin(const QString& path)
{
    QMap<QString, QString> users;
    const QStringList rows = QueryRows(
        path, QStringLiteral("SELECT Login, account_state, state, FullName, Department, Telephone, "
                             "Email, JobTitle, Birth, can_update, Description FROM users"));
    for (const QString& row : rows) {
        const qsizetype bar = row.indexOf(u'|');
        users.insert(row.left(bar), row.mid(bar + 1));
    }
    return users;
}

const QString kSeed = QStringLiteral(
    "INSERT INTO login_pas (Login, password) VALUES ('ALee', 'seeded-1');\n"
    "INSERT INTO login_pas (Login, password) VALUES ('gone', 'seeded-2');\n"
    "INSERT INTO login_pas (Login, password) VALUES ('keep', 'seeded-3');\n"
    "INSERT INTO users (account_state, Login, state, FullName, Department, Telephone, Email, "
    "JobTitle, Birth, can_update, Description) VALUES ('ACTIVE', 'ALee', 'ONLINE', 'Old Name', "
    "'Old Dept', '1', 'old@example.org', 'Old Title', '1900', 'yes', 'seeded');\n"
    "INSERT INTO users (account_state, Login, state, FullName, Department, Telephone, Email, "
    "JobTitle, Birth, can_update, Description) VALUES ('ACTIVE', 'gone', 'OFFLINE', 'Gone Person', "
    "'Old Dept', '', '', '', '1950', 'yes', '');\n"
    "INSERT INTO users (account_state, Login, state, FullName, Department, Telephone, Email, "
    "JobTitle, Birth, can_update, Description) VALUES ('ACTIVE', 'keep', 'OFFLINE', 'Kept Person', "
    "'Old Dept', '', '', '', '1960', 'no', '');\n"
    "INSERT INTO Departments (Department) VALUES ('SALES DEPARTMENT');\n");

// What staff.xlsx gives, worked out by hand from the rows the fixture script
// wrote. Columns after Login: account_state, state, FullName, Department,
// Telephone, Email, JobTitle, Birth, can_update, Description.
const QMap<QString, QString> kStaffUsersAfterRun = {
    {QStringLiteral("ALee"),
     QStringLiteral("ACTIVE|ONLINE|Ann Lee|Sales Department|79161234567|ann.lee@example.org|"
                    "Manager|1985-03-15|yes|seeded")},
    {QStringLiteral("bstone"),
     QStringLiteral("ACTIVE|OFFLINE|Bob Stone|Sales Department|+7 495 123-45-67||Engineer|"
                    "12.07.1990|yes|<null>")},
    {QStringLiteral("cblank"),
     QStringLiteral("ACTIVE|OFFLINE|Carl Blank|   ||||1999-12-31|yes|<null>")},
    {QStringLiteral("dquote"), QStringLiteral("ACTIVE|OFFLINE|Dina Quote|||||1988|yes|<null>")},
    {QStringLiteral("eearly"),
     QStringLiteral("ACTIVE|OFFLINE|Eve Early||||Intern|1970-01-02|yes|<null>")},
    {QStringLiteral("gone"),
     QStringLiteral("BLOCKED|OFFLINE|Gone Person|Old Dept||||1950|yes|")},
    {QStringLiteral("iivanov"),
     QStringLiteral("ACTIVE|OFFLINE|Иванов Иван Иванович|Бухгалтерия|4951234567|"
                    "ivanov@example.org|Бухгалтер|01.02.1975|yes|<null>")},
    {QStringLiteral("keep"),
     QStringLiteral("ACTIVE|OFFLINE|Kept Person|Old Dept||||1960|no|")},
    {QStringLiteral("operson"),
     QStringLiteral("ACTIVE|OFFLINE|Olga Person|Logistics||||1991|yes|<null>")},
    {QStringLiteral("wware"),
     QStringLiteral("ACTIVE|OFFLINE|Wendy Ware|Warehouse||||1994|yes|<null>")},
};

const QStringList kStaffNewLines = {
    QStringLiteral("----------"),
    QStringLiteral("Eve Early||eearly"),
    QStringLiteral("Bob Stone|Sales Department|bstone"),
    QStringLiteral("-----Бухгалтерия-----"),
    QStringLiteral("Иванов Иван Иванович|Бухгалтерия|iivanov"),
    QStringLiteral("-----   -----"),
    QStringLiteral("Carl Blank|   |cblank"),
    QStringLiteral("Dina Quote||dquote"),
    QStringLiteral("-----Logistics-----"),
    QStringLiteral("Olga Person|Logistics|operson"),
    QStringLiteral("-----Warehouse-----"),
    QStringLiteral("Wendy Ware|Warehouse|wware"),
};

// A second run over the same sheet updates every person, in sheet order.
const QStringList kStaffUpdateLines = {
    QStringLiteral("|Eve Early"),
    QStringLiteral("Sales Department|Ann Lee"),
    QStringLiteral("Sales Department|Bob Stone"),
    QStringLiteral("Бухгалтерия|Иванов Иван Иванович"),
    QStringLiteral("   |Carl Blank"),
    QStringLiteral("|Dina Quote"),
    QStringLiteral("Logistics|Olga Person"),
    QStringLiteral("Warehouse|Wendy Ware"),
};

}  // namespace

class TestSpreadsheetImportRun : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void appliesStaffList();
    void secondRunOnlyUpdates();
    void missingDataBase_data();
    void missingDataBase();
    void missingInput_data();
    void missingInput();
    void unreadableWorkbookChangesNothing_data();
    void unreadableWorkbookChangesNothing();
    void stopsAfterHundredAndFirstEmptyRow();
    void sheetWithoutPersonsBlocksAll();
    void pumpsEventsOncePerRow_data();
    void pumpsEventsOncePerRow();
    void clickDuringRunStartsNoRun();
    void errorCellStopsRun_data();
    void errorCellStopsRun();
    void refusedStatementStopsRun();

private:
    void MakeRun();
    QStringList Logins() const;

    std::unique_ptr<QTemporaryDir> dir_;
    QString dataBase_;
    CapturingLogPane memo1_;
    CapturingLogPane memo2_;
    CapturingMessages messages_;
    CountingEventPump events_;
    std::unique_ptr<AccountSynchroniser> synchroniser_;
    std::unique_ptr<WorkbookReader> reader_;
    std::unique_ptr<SpreadsheetImportRun> run_;
};

void TestSpreadsheetImportRun::initTestCase()
{
    // Date cells are shown in the locale's short form; the expected texts
    // are written for the C locale.
    QLocale::setDefault(QLocale::c());
}

void TestSpreadsheetImportRun::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    dataBase_ = dir_->filePath(QStringLiteral("UsersDB.sqlite"));
    CreateSqliteUserDatabase(dataBase_);
    ExecuteSqlite(dataBase_, kSeed);
    MakeRun();
}

void TestSpreadsheetImportRun::cleanup()
{
    run_.reset();
    reader_.reset();
    synchroniser_.reset();
    memo1_.lines.clear();
    memo2_.lines.clear();
    messages_.texts.clear();
    events_.calls = 0;
    events_.hook = nullptr;
    dir_.reset();
}

void TestSpreadsheetImportRun::MakeRun()
{
    synchroniser_ = std::make_unique<AccountSynchroniser>(SynchroniserVariant::Spreadsheet, memo1_,
                                                          memo2_, messages_);
    reader_ = std::make_unique<WorkbookReader>();
    run_ = std::make_unique<SpreadsheetImportRun>(*synchroniser_, *reader_, messages_, events_);
}

QStringList TestSpreadsheetImportRun::Logins() const
{
    return QueryRows(dataBase_, QStringLiteral("SELECT Login FROM login_pas ORDER BY rowid"));
}

void TestSpreadsheetImportRun::appliesStaffList()
{
    run_->Execute(Fixture(QStringLiteral("staff.xlsx")), dataBase_);

    QVERIFY(messages_.texts.isEmpty());
    QVERIFY(!run_->IsRunning());
    QCOMPARE(UsersByLogin(dataBase_), kStaffUsersAfterRun);
    QCOMPARE(memo1_.lines, QStringList{QStringLiteral("Sales Department|Ann Lee")});
    QCOMPARE(memo2_.lines, kStaffNewLines);

    // The existing department matched without regard to case; the others were
    // created in sheet order, the empty and the blank names included.
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT Department FROM Departments ORDER BY rowid")),
             QStringList({QStringLiteral("SALES DEPARTMENT"), QString(), QStringLiteral("Бухгалтерия"),
                          QStringLiteral("   "), QStringLiteral("Logistics"),
                          QStringLiteral("Warehouse")}));

    // Row 1, the second sheet, the login-only row and the rows without a
    // login created nothing; the existing login kept its password.
    QCOMPARE(Logins(),
             QStringList({QStringLiteral("ALee"), QStringLiteral("gone"), QStringLiteral("keep"),
                          QStringLiteral("eearly"), QStringLiteral("bstone"),
                          QStringLiteral("iivanov"), QStringLiteral("cblank"),
                          QStringLiteral("dquote"), QStringLiteral("operson"),
                          QStringLiteral("wware")}));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT password FROM login_pas WHERE Login = 'ALee'")),
             QStringList{QStringLiteral("seeded-1")});

    // New logins got an initial password of one to six digits, no leading
    // zero; it appears in no pane line.
    const QStringList passwords = QueryRows(
        dataBase_, QStringLiteral("SELECT password FROM login_pas WHERE password NOT LIKE 'seeded-%'"));
    QCOMPARE(passwords.size(), 7);
    static const QRegularExpression initialPassword(QStringLiteral("^(0|[1-9][0-9]{0,5})$"));
    for (const QString& password : passwords) {
        QVERIFY2(initialPassword.match(password).hasMatch(), qPrintable(password));
        for (const QString& line : memo1_.lines + memo2_.lines)
            QVERIFY(!line.split(u'|').contains(password));
    }
}

void TestSpreadsheetImportRun::secondRunOnlyUpdates()
{
    run_->Execute(Fixture(QStringLiteral("staff.xlsx")), dataBase_);
    const QStringList loginsAfterFirst = Logins();
    const QStringList departmentsAfterFirst
        = QueryRows(dataBase_, QStringLiteral("SELECT Department FROM Departments ORDER BY rowid"));
    // A person who left the list meanwhile is blocked by the second run.
    ExecuteSqlite(dataBase_, QStringLiteral("UPDATE users SET account_state = 'ACTIVE' WHERE Login = 'gone';"));

    run_->Execute(Fixture(QStringLiteral("staff.xlsx")), dataBase_);

    QVERIFY(messages_.texts.isEmpty());
    QCOMPARE(memo2_.lines, kStaffNewLines);  // nothing new: the lines of the first run only
    QCOMPARE(memo1_.lines, QStringList{QStringLiteral("Sales Department|Ann Lee")} + kStaffUpdateLines);
    QCOMPARE(Logins(), loginsAfterFirst);
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT Department FROM Departments ORDER BY rowid")),
             departmentsAfterFirst);
    QCOMPARE(UsersByLogin(dataBase_), kStaffUsersAfterRun);
}

void TestSpreadsheetImportRun::missingDataBase_data()
{
    QTest::addColumn<QString>("dataBase");
    QTest::newRow("empty field") << QString();
    QTest::newRow("folder") << QStringLiteral("<dir>");
    QTest::newRow("no such file") << QStringLiteral("<dir>/missing.sqlite");
}

void TestSpreadsheetImportRun::missingDataBase()
{
    QFETCH(QString, dataBase);
    dataBase.replace(QStringLiteral("<dir>"), dir_->path());
    const QMap<QString, QString> before = UsersByLogin(dataBase_);

    run_->Execute(Fixture(QStringLiteral("staff.xlsx")), dataBase);

    QCOMPARE(messages_.texts, QStringList{kDataBaseNotFound});
    QVERIFY(memo1_.lines.isEmpty());
    QVERIFY(memo2_.lines.isEmpty());
    QCOMPARE(events_.calls, 0);
    QVERIFY(!run_->IsRunning());
    QCOMPARE(UsersByLogin(dataBase_), before);
    QVERIFY(!QFileInfo::exists(dir_->filePath(QStringLiteral("missing.sqlite"))));
}

void TestSpreadsheetImportRun::missingInput_data()
{
    QTest::addColumn<QString>("input");
    QTest::newRow("empty field") << QString();
    QTest::newRow("folder") << QStringLiteral("<dir>");
    QTest::newRow("no such file") << QStringLiteral("<dir>/missing.xlsx");
    // The field's text is used as it stands: a quoted path names no file.
    QTest::newRow("quoted path") << QStringLiteral("\"") + Fixture(QStringLiteral("staff.xlsx")) + u'"';
}

void TestSpreadsheetImportRun::missingInput()
{
    QFETCH(QString, input);
    input.replace(QStringLiteral("<dir>"), dir_->path());
    const QMap<QString, QString> before = UsersByLogin(dataBase_);

    run_->Execute(input, dataBase_);

    // Only the Input message: the database itself was found and opened.
    QCOMPARE(messages_.texts, QStringList{kInputNotFound});
    QVERIFY(memo1_.lines.isEmpty());
    QVERIFY(memo2_.lines.isEmpty());
    QCOMPARE(events_.calls, 0);
    QVERIFY(!run_->IsRunning());
    QCOMPARE(UsersByLogin(dataBase_), before);  // nothing blocked
}

void TestSpreadsheetImportRun::unreadableWorkbookChangesNothing_data()
{
    QTest::addColumn<QByteArray>("content");
    QFile staff(Fixture(QStringLiteral("staff.xlsx")));
    QVERIFY(staff.open(QIODevice::ReadOnly));
    const QByteArray whole = staff.readAll();
    QTest::newRow("text file") << QByteArray("Name;Login\nAnn Lee;alee\n");
    QTest::newRow("truncated workbook") << whole.left(whole.size() / 2);
}

void TestSpreadsheetImportRun::unreadableWorkbookChangesNothing()
{
    QFETCH(QByteArray, content);
    const QString input = dir_->filePath(QStringLiteral("staff.xlsx"));
    QFile file(input);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    const QMap<QString, QString> before = UsersByLogin(dataBase_);

    QString error;
    try {
        run_->Execute(input, dataBase_);
    } catch (const VelmoraError& e) {
        error = e.Message();
    }
    // The error names the file; no account was blocked, no row read.
    QVERIFY2(error.contains(input), qPrintable(error));
    QVERIFY(!run_->IsRunning());
    QCOMPARE(events_.calls, 0);
    QVERIFY(messages_.texts.isEmpty());
    QCOMPARE(UsersByLogin(dataBase_), before);
}

void TestSpreadsheetImportRun::stopsAfterHundredAndFirstEmptyRow()
{
    ExecuteSqlite(dataBase_, QStringLiteral("INSERT INTO login_pas (Login, password) VALUES ('p4', 'x');\n"
                                            "INSERT INTO users (account_state, Login, FullName, can_update) "
                                            "VALUES ('ACTIVE', 'p4', 'P Four', 'yes');\n"));

    run_->Execute(Fixture(QStringLiteral("empty-rows.xlsx")), dataBase_);

    // 100 empty rows, scattered, are passed over; P Four stands after the
    // 101st and is never read, so its account stays blocked.
    QCOMPARE(memo2_.lines, QStringList({QStringLiteral("-----Dept A-----"),
                                        QStringLiteral("P One|Dept A|p1"),
                                        QStringLiteral("P Two|Dept A|p2"),
                                        QStringLiteral("P Three|Dept A|p3")}));
    QVERIFY(memo1_.lines.isEmpty());
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT account_state FROM users WHERE Login = 'p4'")),
             QStringList{QStringLiteral("BLOCKED")});
    QVERIFY(!Logins().contains(QStringLiteral("ghost")));
    QCOMPARE(events_.calls, 105);  // rows 2 to 106
}

void TestSpreadsheetImportRun::sheetWithoutPersonsBlocksAll()
{
    run_->Execute(Fixture(QStringLiteral("titles-only.xlsx")), dataBase_);

    QVERIFY(messages_.texts.isEmpty());
    QVERIFY(memo1_.lines.isEmpty());
    QVERIFY(memo2_.lines.isEmpty());
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT Login, account_state FROM users ORDER BY rowid")),
             QStringList({QStringLiteral("ALee|BLOCKED"), QStringLiteral("gone|BLOCKED"),
                          QStringLiteral("keep|ACTIVE")}));
}

void TestSpreadsheetImportRun::pumpsEventsOncePerRow_data()
{
    QTest::addColumn<QString>("workbook");
    QTest::addColumn<int>("rowsRead");
    // staff.xlsx: rows 2 to 17 hold one empty row (17); the 100 more needed
    // end the run at row 117. The blanks-only row 8 is not empty.
    QTest::newRow("staff list") << QStringLiteral("staff.xlsx") << 116;
    QTest::newRow("scattered empty rows") << QStringLiteral("empty-rows.xlsx") << 105;
    QTest::newRow("titles only") << QStringLiteral("titles-only.xlsx") << 101;
}

void TestSpreadsheetImportRun::pumpsEventsOncePerRow()
{
    QFETCH(QString, workbook);
    QFETCH(int, rowsRead);
    // Every pump call must come before its row's pane lines: count the lines
    // seen at each call.
    QList<int> linesAtCall;
    events_.hook = [&] {
        QVERIFY(run_->IsRunning());
        linesAtCall << memo1_.lines.size() + memo2_.lines.size();
    };

    run_->Execute(Fixture(workbook), dataBase_);

    QCOMPARE(events_.calls, rowsRead);
    QCOMPARE(linesAtCall.size(), rowsRead);
    QCOMPARE(linesAtCall.first(), 0);
}

void TestSpreadsheetImportRun::clickDuringRunStartsNoRun()
{
    // A click on Run delivered between rows: a second run over another sheet
    // and a missing database. Started, it would show a message, close the
    // running run's connection and create p1.
    int nested = 0;
    events_.hook = [&] {
        if (events_.calls == 5) {
            ++nested;
            run_->Execute(Fixture(QStringLiteral("empty-rows.xlsx")),
                          dir_->filePath(QStringLiteral("missing.sqlite")));
        }
    };

    run_->Execute(Fixture(QStringLiteral("staff.xlsx")), dataBase_);

    QCOMPARE(nested, 1);
    QVERIFY(messages_.texts.isEmpty());
    QCOMPARE(events_.calls, 116);
    QCOMPARE(memo2_.lines, kStaffNewLines);
    QCOMPARE(UsersByLogin(dataBase_), kStaffUsersAfterRun);
    QVERIFY(!run_->IsRunning());

    // Once the run is over, the next click runs.
    events_.hook = nullptr;
    run_->Execute(Fixture(QStringLiteral("empty-rows.xlsx")), dataBase_);
    QVERIFY(Logins().contains(QStringLiteral("p1")));
}

void TestSpreadsheetImportRun::errorCellStopsRun_data()
{
    QTest::addColumn<QString>("workbook");
    QTest::newRow("xlsx") << QStringLiteral("error-cell.xlsx");
    QTest::newRow("xls") << QStringLiteral("error-cell.xls");
    QTest::newRow("ods") << QStringLiteral("error-cell.ods");
}

void TestSpreadsheetImportRun::errorCellStopsRun()
{
    QFETCH(QString, workbook);
    ExecuteSqlite(dataBase_,
                  QStringLiteral("INSERT INTO login_pas (Login, password) VALUES ('e1', 'x');\n"
                                 "INSERT INTO login_pas (Login, password) VALUES ('e4', 'y');\n"
                                 "INSERT INTO users (account_state, Login, FullName, can_update) "
                                 "VALUES ('ACTIVE', 'e1', 'Old', 'yes');\n"
                                 "INSERT INTO users (account_state, Login, FullName, can_update) "
                                 "VALUES ('ACTIVE', 'e4', 'E Four', 'yes');\n"));

    // F5 (row 5, telephone) holds #DIV/0!.
    QString error;
    try {
        run_->Execute(Fixture(workbook), dataBase_);
    } catch (const VelmoraError& e) {
        error = e.Message();
    }
    QVERIFY2(error.contains(QStringLiteral("F5")), qPrintable(error));
    QVERIFY(!run_->IsRunning());
    QVERIFY(messages_.texts.isEmpty());

    // Rows 3 and 4 stay applied; e3 (the failing row) and e4 (after it) were
    // never applied, and every updatable account not reached stays blocked.
    QCOMPARE(memo1_.lines, QStringList{QStringLiteral("Dept E|E One")});
    QCOMPARE(memo2_.lines, QStringList({QStringLiteral("-----Dept E-----"),
                                        QStringLiteral("E Two|Dept E|e2")}));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT Login, account_state, FullName FROM users "
                                                 "ORDER BY rowid")),
             QStringList({QStringLiteral("ALee|BLOCKED|Old Name"),
                          QStringLiteral("gone|BLOCKED|Gone Person"),
                          QStringLiteral("keep|ACTIVE|Kept Person"),
                          QStringLiteral("e1|ACTIVE|E One"), QStringLiteral("e4|BLOCKED|E Four"),
                          QStringLiteral("e2|ACTIVE|E Two")}));
    QVERIFY(!Logins().contains(QStringLiteral("e3")));
    QCOMPARE(events_.calls, 4);  // rows 2 to 5

    // The failed run does not hold the guard: the next click runs again.
    QVERIFY_THROWS_EXCEPTION(VelmoraError, run_->Execute(Fixture(workbook), dataBase_));
    QCOMPARE(events_.calls, 8);
}

void TestSpreadsheetImportRun::refusedStatementStopsRun()
{
    // The database refuses the login of row 7 (Иванов).
    ExecuteSqlite(dataBase_, QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON login_pas "
                                            "WHEN NEW.Login = 'iivanov' "
                                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;\n"));

    QString error;
    try {
        run_->Execute(Fixture(QStringLiteral("staff.xlsx")), dataBase_);
    } catch (const VelmoraError& e) {
        error = e.Message();
    }
    QVERIFY2(error.contains(QStringLiteral("Row 7")) && error.contains(QStringLiteral("iivanov"))
                 && error.contains(QStringLiteral("refused by test")),
             qPrintable(error));
    QVERIFY(!run_->IsRunning());
    QCOMPARE(events_.calls, 6);  // rows 2 to 7

    // The rows before stay applied (the department of row 7 too: it is
    // created before the account); nothing after it is.
    QCOMPARE(memo1_.lines, QStringList{QStringLiteral("Sales Department|Ann Lee")});
    QCOMPARE(memo2_.lines, kStaffNewLines.mid(0, 4));
    QCOMPARE(Logins(), QStringList({QStringLiteral("ALee"), QStringLiteral("gone"), QStringLiteral("keep"),
                                    QStringLiteral("eearly"), QStringLiteral("bstone")}));
    const QMap<QString, QString> users = UsersByLogin(dataBase_);
    QCOMPARE(users.keys(), QStringList({QStringLiteral("ALee"), QStringLiteral("bstone"), QStringLiteral("eearly"),
                                        QStringLiteral("gone"), QStringLiteral("keep")}));
    QCOMPARE(users.value(QStringLiteral("ALee")), kStaffUsersAfterRun.value(QStringLiteral("ALee")));
    QCOMPARE(users.value(QStringLiteral("gone")), kStaffUsersAfterRun.value(QStringLiteral("gone")));
}

QTEST_GUILESS_MAIN(TestSpreadsheetImportRun)
#include "TestSpreadsheetImportRun.moc"
