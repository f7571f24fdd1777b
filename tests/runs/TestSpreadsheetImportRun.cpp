// Whole spreadsheet runs: a real workbook file, a real SQLite user database,
// the spreadsheet variant of the synchroniser; only the window is replaced
// by capturing panes, a capturing message box and a scripted question.

#include "RunTexts.h"
#include "SpreadsheetImportRun.h"
#include "TestSupport.h"
#include "VelmoraError.h"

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
    const QStringList rows =
        QueryRows(path, QStringLiteral("SELECT Login, account_state, state, FullName, Department, Telephone, "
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
    {QStringLiteral("ALee"), QStringLiteral("ACTIVE|ONLINE|Ann Lee|Sales Department|79161234567|ann.lee@example.org|"
                                            "Manager|1985-03-15|yes|seeded")},
    {QStringLiteral("bstone"), QStringLiteral("ACTIVE|OFFLINE|Bob Stone|Sales Department|+7 495 123-45-67||Engineer|"
                                              "12.07.1990|yes|<null>")},
    {QStringLiteral("cblank"), QStringLiteral("ACTIVE|OFFLINE|Carl Blank|   ||||1999-12-31|yes|<null>")},
    {QStringLiteral("dquote"), QStringLiteral("ACTIVE|OFFLINE|Dina Quote|||||1988|yes|<null>")},
    {QStringLiteral("eearly"), QStringLiteral("ACTIVE|OFFLINE|Eve Early||||Intern|1970-01-02|yes|<null>")},
    {QStringLiteral("gone"), QStringLiteral("BLOCKED|OFFLINE|Gone Person|Old Dept||||1950|yes|")},
    {QStringLiteral("iivanov"), QStringLiteral("ACTIVE|OFFLINE|Иванов Иван Иванович|Бухгалтерия|4951234567|"
                                               "ivanov@example.org|Бухгалтер|01.02.1975|yes|<null>")},
    {QStringLiteral("keep"), QStringLiteral("ACTIVE|OFFLINE|Kept Person|Old Dept||||1960|no|")},
    {QStringLiteral("operson"), QStringLiteral("ACTIVE|OFFLINE|Olga Person|Logistics||||1991|yes|<null>")},
    {QStringLiteral("wware"), QStringLiteral("ACTIVE|OFFLINE|Wendy Ware|Warehouse||||1994|yes|<null>")},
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

const QString kStoppedLine = RunTexts::StoppedLine;
const QString kUndoneLine = RunTexts::UndoneLine;

// Answers the block guard's question as told, and asks the run to stop when
// told to.
struct ScriptedOperator : OperatorQuestion, RunProgress {
    bool Confirm(const QString& text, const QString&, const QString&) override
    {
        asked << text;
        return answer;
    }
    bool CancelRequested() const override { return cancel; }
    bool answer = false;
    bool cancel = false;
    QStringList asked;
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
    void sheetWithoutPersonsAsks_data();
    void sheetWithoutPersonsAsks();
    void cancelWhileReadingChangesNothing();
    void errorCellChangesNothing_data();
    void errorCellChangesNothing();
    void refusedStatementUndoesRun();

private:
    RunResult Run(const QString& input, const QString& dataBase);
    QString RunError(const QString& input, const QString& dataBase);
    QStringList Logins() const;

    std::unique_ptr<QTemporaryDir> dir_;
    QString dataBase_;
    CapturingLogPane memo1_;
    CapturingLogPane memo2_;
    CapturingMessages messages_;
    ScriptedOperator operator_;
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
}

void TestSpreadsheetImportRun::cleanup()
{
    memo1_.lines.clear();
    memo2_.lines.clear();
    messages_.texts.clear();
    operator_ = ScriptedOperator();
    dir_.reset();
}

RunResult TestSpreadsheetImportRun::Run(const QString& input, const QString& dataBase)
{
    RunOptions options;
    options.Question = &operator_;
    options.Progress = &operator_;
    return SpreadsheetImportRun(memo1_, memo2_, messages_, options).Execute(input, dataBase);
}

QString TestSpreadsheetImportRun::RunError(const QString& input, const QString& dataBase)
{
    try {
        Run(input, dataBase);
    } catch (const VelmoraError& e) {
        return e.Message();
    }
    return QString();
}

QStringList TestSpreadsheetImportRun::Logins() const
{
    return QueryRows(dataBase_, QStringLiteral("SELECT Login FROM login_pas ORDER BY rowid"));
}

void TestSpreadsheetImportRun::appliesStaffList()
{
    QCOMPARE(Run(Fixture(QStringLiteral("staff.xlsx")), dataBase_).Outcome, RunOutcome::Done);

    QVERIFY(messages_.texts.isEmpty());
    QCOMPARE(UsersByLogin(dataBase_), kStaffUsersAfterRun);
    QCOMPARE(memo1_.lines, QStringList{QStringLiteral("Sales Department|Ann Lee")});
    QCOMPARE(memo2_.lines, kStaffNewLines);

    // The existing department matched without regard to case; the others were
    // created in sheet order, the empty and the blank names included.
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT Department FROM Departments ORDER BY rowid")),
             QStringList({QStringLiteral("SALES DEPARTMENT"), QString(), QStringLiteral("Бухгалтерия"),
                          QStringLiteral("   "), QStringLiteral("Logistics"), QStringLiteral("Warehouse")}));

    // Row 1, the second sheet, the login-only row and the rows without a
    // login created nothing; the existing login kept its password.
    QCOMPARE(Logins(), QStringList({QStringLiteral("ALee"), QStringLiteral("gone"), QStringLiteral("keep"),
                                    QStringLiteral("eearly"), QStringLiteral("bstone"), QStringLiteral("iivanov"),
                                    QStringLiteral("cblank"), QStringLiteral("dquote"), QStringLiteral("operson"),
                                    QStringLiteral("wware")}));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT password FROM login_pas WHERE Login = 'ALee'")),
             QStringList{QStringLiteral("seeded-1")});

    // New logins got an initial password of one to six digits, no leading
    // zero; it appears in no pane line.
    const QStringList passwords =
        QueryRows(dataBase_, QStringLiteral("SELECT password FROM login_pas WHERE password NOT LIKE 'seeded-%'"));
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
    Run(Fixture(QStringLiteral("staff.xlsx")), dataBase_);
    const QStringList loginsAfterFirst = Logins();
    const QStringList departmentsAfterFirst =
        QueryRows(dataBase_, QStringLiteral("SELECT Department FROM Departments ORDER BY rowid"));
    // A person who left the list meanwhile is blocked by the second run.
    ExecuteSqlite(dataBase_, QStringLiteral("UPDATE users SET account_state = 'ACTIVE' WHERE Login = 'gone';"));

    Run(Fixture(QStringLiteral("staff.xlsx")), dataBase_);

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

    QCOMPARE(Run(Fixture(QStringLiteral("staff.xlsx")), dataBase).Outcome, RunOutcome::NotStarted);

    QCOMPARE(messages_.texts, QStringList{kDataBaseNotFound});
    QVERIFY(memo1_.lines.isEmpty());
    QVERIFY(memo2_.lines.isEmpty());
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

    QCOMPARE(Run(input, dataBase_).Outcome, RunOutcome::NotStarted);

    // Only the Input message: the database itself was found and opened.
    QCOMPARE(messages_.texts, QStringList{kInputNotFound});
    QVERIFY(memo1_.lines.isEmpty());
    QVERIFY(memo2_.lines.isEmpty());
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

    const QString error = RunError(input, dataBase_);
    // The error names the file; no account was blocked.
    QVERIFY2(error.contains(input), qPrintable(error));
    QVERIFY(messages_.texts.isEmpty());
    QCOMPARE(UsersByLogin(dataBase_), before);
}

void TestSpreadsheetImportRun::stopsAfterHundredAndFirstEmptyRow()
{
    ExecuteSqlite(dataBase_, QStringLiteral("INSERT INTO login_pas (Login, password) VALUES ('p4', 'x');\n"
                                            "INSERT INTO users (account_state, Login, FullName, can_update) "
                                            "VALUES ('ACTIVE', 'p4', 'P Four', 'yes');\n"));

    Run(Fixture(QStringLiteral("empty-rows.xlsx")), dataBase_);

    // 100 empty rows, scattered, are passed over; P Four stands after the
    // 101st and is never read, so its account stays blocked.
    QCOMPARE(memo2_.lines, QStringList({QStringLiteral("-----Dept A-----"), QStringLiteral("P One|Dept A|p1"),
                                        QStringLiteral("P Two|Dept A|p2"), QStringLiteral("P Three|Dept A|p3")}));
    QVERIFY(memo1_.lines.isEmpty());
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT account_state FROM users WHERE Login = 'p4'")),
             QStringList{QStringLiteral("BLOCKED")});
    QVERIFY(!Logins().contains(QStringLiteral("ghost")));
}

void TestSpreadsheetImportRun::sheetWithoutPersonsAsks_data()
{
    QTest::addColumn<QString>("workbook");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QStringList>("states");
    const QStringList untouched{"ALee|ACTIVE", "gone|ACTIVE", "keep|ACTIVE"};
    const QStringList blocked{"ALee|BLOCKED", "gone|BLOCKED", "keep|ACTIVE"};
    // A sheet with titles only, and a first sheet with no cell at all: a
    // source with nobody in it always asks before blocking anyone.
    QTest::newRow("titles only, declined") << "titles-only.xlsx" << false << untouched;
    QTest::newRow("titles only, confirmed") << "titles-only.xlsx" << true << blocked;
    QTest::newRow("empty first sheet, declined") << "empty-first-sheet.xlsx" << false << untouched;
}

void TestSpreadsheetImportRun::sheetWithoutPersonsAsks()
{
    QFETCH(QString, workbook);
    QFETCH(bool, answer);
    QFETCH(QStringList, states);
    const QStringList before = QuerySqliteDump(dataBase_);
    operator_.answer = answer;

    const RunResult result = Run(Fixture(workbook), dataBase_);

    QCOMPARE(operator_.asked.size(), 1);
    QVERIFY2(operator_.asked[0].contains(QStringLiteral("block 2 of the 2 accounts")), qPrintable(operator_.asked[0]));
    QVERIFY(messages_.texts.isEmpty());
    QCOMPARE(memo1_.lines, answer ? QStringList() : QStringList{kStoppedLine});
    QVERIFY(memo2_.lines.isEmpty());
    QCOMPARE(result.Outcome, answer ? RunOutcome::Done : RunOutcome::Refused);
    QCOMPARE(result.NewlyBlockedLogins, (QStringList{"ALee", "gone"}));
    QCOMPARE(QueryRows(dataBase_, QStringLiteral("SELECT Login, account_state FROM users ORDER BY rowid")), states);
    if (!answer)
        QCOMPARE(QuerySqliteDump(dataBase_), before);
}

void TestSpreadsheetImportRun::cancelWhileReadingChangesNothing()
{
    const QStringList before = QuerySqliteDump(dataBase_);
    operator_.cancel = true;
    QCOMPARE(Run(Fixture(QStringLiteral("staff.xlsx")), dataBase_).Outcome, RunOutcome::Cancelled);
    QCOMPARE(memo1_.lines, QStringList{RunTexts::CancelledLine});
    QVERIFY(memo2_.lines.isEmpty());
    QCOMPARE(QuerySqliteDump(dataBase_), before);
}

void TestSpreadsheetImportRun::errorCellChangesNothing_data()
{
    QTest::addColumn<QString>("workbook");
    QTest::newRow("xlsx") << QStringLiteral("error-cell.xlsx");
    QTest::newRow("xls") << QStringLiteral("error-cell.xls");
    QTest::newRow("ods") << QStringLiteral("error-cell.ods");
}

void TestSpreadsheetImportRun::errorCellChangesNothing()
{
    QFETCH(QString, workbook);
    ExecuteSqlite(dataBase_, QStringLiteral("INSERT INTO login_pas (Login, password) VALUES ('e1', 'x');\n"
                                            "INSERT INTO login_pas (Login, password) VALUES ('e4', 'y');\n"
                                            "INSERT INTO users (account_state, Login, FullName, can_update) "
                                            "VALUES ('ACTIVE', 'e1', 'Old', 'yes');\n"
                                            "INSERT INTO users (account_state, Login, FullName, can_update) "
                                            "VALUES ('ACTIVE', 'e4', 'E Four', 'yes');\n"));
    const QStringList before = QuerySqliteDump(dataBase_);

    // F5 (row 5, telephone) holds #DIV/0!: the whole sheet is read before
    // anything is written, so the rows above it are not applied either.
    const QString error = RunError(Fixture(workbook), dataBase_);
    QVERIFY2(error.contains(QStringLiteral("F5")), qPrintable(error));
    QVERIFY(messages_.texts.isEmpty());
    QVERIFY(memo1_.lines.isEmpty());
    QVERIFY(memo2_.lines.isEmpty());
    QCOMPARE(QuerySqliteDump(dataBase_), before);

    // The failed run leaves nothing behind: the next click runs again.
    QVERIFY(!RunError(Fixture(workbook), dataBase_).isEmpty());
    QCOMPARE(QuerySqliteDump(dataBase_), before);
}

void TestSpreadsheetImportRun::refusedStatementUndoesRun()
{
    // The database refuses the login of row 7 (Иванов).
    ExecuteSqlite(dataBase_, QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON login_pas "
                                            "WHEN NEW.Login = 'iivanov' "
                                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;\n"));
    const QStringList before = QuerySqliteDump(dataBase_);

    const QString error = RunError(Fixture(QStringLiteral("staff.xlsx")), dataBase_);
    QVERIFY2(error.contains(QStringLiteral("Row 7")) && error.contains(QStringLiteral("iivanov"))
                 && error.contains(QStringLiteral("refused by test"))
                 && error.contains(QStringLiteral("nothing was changed")),
             qPrintable(error));

    // The lines of the rows before were shown as they were applied; the
    // line after them says the run was undone, and it was.
    QCOMPARE(memo1_.lines, (QStringList{QStringLiteral("Sales Department|Ann Lee"), kUndoneLine}));
    QCOMPARE(memo2_.lines, kStaffNewLines.mid(0, 4));
    QCOMPARE(QuerySqliteDump(dataBase_), before);

    // The connection of the failed run is gone; a run without the refusal
    // applies the whole list.
    ExecuteSqlite(dataBase_, QStringLiteral("DROP TRIGGER refuse;\n"));
    QCOMPARE(Run(Fixture(QStringLiteral("staff.xlsx")), dataBase_).Outcome, RunOutcome::Done);
    QCOMPARE(UsersByLogin(dataBase_), kStaffUsersAfterRun);
}

QTEST_GUILESS_MAIN(TestSpreadsheetImportRun)
#include "TestSpreadsheetImportRun.moc"
