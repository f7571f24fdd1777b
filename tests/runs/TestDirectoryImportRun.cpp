/*
 * Runs DirectoryImportRun end to end against a real slapd test server, or a scripted LDAP peer for
 * faults, writing into a temporary SQLite user database. Each test checks the lines in both log
 * panes, the messages, the operator's question and the resulting rows. initTestCase starts one
 * shared slapd with a small size limit, and init gives every test a fresh database. Window bundles
 * what a run needs: Window::Run builds the run over the window's panes, turns a thrown
 * VelmoraError into text and records the directory kind and any skipped members. The failure tests
 * check that the database is left as it was and that no pane or error shows the password.
 */
#include "DirectoryEntries.h"
#include "DirectoryImportRun.h"
#include "RunTexts.h"
#include "ScriptedLdapPeer.h"
#include "SlapdTestServer.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

const QString Version = VersionCaption();
const QString BaseDn = QStringLiteral("DC=example,DC=test");

const QString BeginLine = RunTexts::AdBeginLine;
const QString LoginOk = RunTexts::LoginOk;
const QString BindOk = RunTexts::BindOk;
const QString DataBaseLoadOk = RunTexts::DataBaseLoadOk;
const QString SetAccountStateOk = RunTexts::SetAccountStateOk;
const QString LogoutOk = RunTexts::LogoutOk;
const QString EndLine = RunTexts::AdEndLine;
// This text is kept exactly as the run writes it to the first pane when the group has no members.
const QString NotFoundUsers = QStringLiteral(
    "Not found users!!! You most create Group in AD: \"Users\"->\"VelmoraUsers\" and add users to this group.");

QString Found(int count)
{
    // Found(8), for example, is the first-pane line for a search that returned eight entries,
    // counting entries the run later skips.
    return RunTexts::SearchOk(count);
}

QStringList Rows(const QString& path, const QString& sql)
{
    // Each row comes back as its columns joined by "|", with NULL shown as "<null>", as the
    // expected rows below show.
    return QuerySqliteRows(path, sql);
}

// Accounts as "Login|account_state", ordered by login.
QStringList States(const QString& path)
{
    return Rows(path, QStringLiteral("SELECT Login, account_state FROM users ORDER BY Login"));
}

// A question that records what it was asked and gives a fixed answer.
struct ScriptedQuestion : OperatorQuestion {
    bool Confirm(const QString& text, const QString&, const QString&) override
    {
        asked << text;
        return answer;
    }
    bool answer = false;
    QStringList asked;
};

// One window's worth of objects around a run.
struct Window {
    // options.Question points at this window's own question, so a Window is used in place and
    // never copied. Without withQuestion the run has nobody to ask.
    explicit Window(bool withQuestion = false)
    {
        if (withQuestion)
            options.Question = &question;
    }

    CapturingLogPane memo1;
    CapturingLogPane memo2;
    CapturingMessages messages;
    ScriptedQuestion question;
    RunOptions options;
    // Passed to SetNetworkTimeout before every run. The fault tests raise it to 800 ms, which the
    // "did not answer within 0.8 seconds" row relies on.
    int timeoutMs = 0;
    DirectorySettings settings;
    RunResult result;
    // Holds Auto until a run has reported the kind it used.
    DirectoryKind kind = DirectoryKind::Auto;
    QStringList notices;
    QStringList skipped;

    // Runs and returns the error text (empty when the run ended normally).
    QString Run(const DirectoryRunFields& fields)
    {
        DirectoryImportRun run(memo1, memo2, messages, options);
        run.SetNetworkTimeout(timeoutMs);
        run.SetDirectorySettings(settings);
        run.SetDirectoryNotice([this](const QString& notice) { notices << notice; });
        QString error;
        try {
            result = run.Execute(fields);
        } catch (const VelmoraError& e) {
            error = e.Message();
        }
        kind = run.KindInUse();
        skipped = run.SkippedMembers();
        return error;
    }

    // Nothing the operator can see holds the password.
    bool ShowsNothingOf(const QString& password, const QString& error) const
    {
        for (const QStringList* lines : {&memo1.lines, &memo2.lines, &messages.texts}) {
            for (const QString& line : *lines) {
                if (line.contains(password))
                    return false;
            }
        }
        return !error.contains(password);
    }
};

}  // namespace

class TestDirectoryImportRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void FirstRunCreatesSecondRunUpdates();
    void EmptyGroupAsksBeforeBlocking_data();
    void EmptyGroupAsksBeforeBlocking();
    void MissingDatabaseTouchesNothing();
    void FailuresBeforeTheDatabaseTouchNothing_data();
    void FailuresBeforeTheDatabaseTouchNothing();
    void NonIntegerAccountControlChangesNothing();
    void FailedApplyUndoesTheRun();
    void NulInTheBaseDnIsRefused();
    void DefaultSettingsSendTheOneSearch();
    void NestedGroupInAnOuThroughTheRun();
    void StockOpenLdapThroughTheRun_data();
    void StockOpenLdapThroughTheRun();

private:
    // The fields are positional: caption, server host:port, reader DN, reader password, base DN
    // and database path. Tests then overwrite single fields.
    DirectoryRunFields Fields(const QString& baseDn = BaseDn) const
    {
        return DirectoryRunFields{
            Version, slapd_.HostPort(), SlapdTestServer::ReaderDn(), SlapdTestServer::ReaderPassword(),
            baseDn,  databasePath_};
    }
    // Accounts that exist before a run: one the tools may update, one they may not.
    void AddExistingAccounts()
    {
        // "gone" may be updated and is not in the directory, so a full run blocks it. "fixed" has
        // can_update 'no' and stays ACTIVE. Each account gets a login_pas row, as a created one
        // would.
        ExecuteSqlite(databasePath_,
                      QStringLiteral("INSERT INTO login_pas (Login, password) VALUES ('gone', '1');\n"
                                     "INSERT INTO users (account_state, Login, state, FullName, can_update) "
                                     "VALUES ('ACTIVE', 'gone', 'OFFLINE', 'Gone Person', 'yes');\n"
                                     "INSERT INTO login_pas (Login, password) VALUES ('fixed', '2');\n"
                                     "INSERT INTO users (account_state, Login, state, FullName, can_update) "
                                     "VALUES ('ACTIVE', 'fixed', 'OFFLINE', 'Fixed Person', 'no');\n"));
    }

    SlapdTestServer slapd_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString databasePath_;
};

void TestDirectoryImportRun::initTestCase()
{
    SlapdTestServer::Settings settings;
    settings.sizeLimit = 3;  // below the group's size: the run must page
    slapd_.Start(SlapdTestServer::MembersLdifPath(), settings);
}

void TestDirectoryImportRun::init()
{
    // Replacing dir_ removes the previous test's directory, so every test starts from a newly
    // created, empty user database.
    dir_ = std::make_unique<QTemporaryDir>();
    databasePath_ = dir_->filePath(QStringLiteral("UsersDB.sqlite"));
    CreateSqliteUserDatabase(databasePath_);
}

void TestDirectoryImportRun::FirstRunCreatesSecondRunUpdates()
{
    AddExistingAccounts();
    Window window;
    QString error = window.Run(Fields());
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Found(8) includes the two entries without a display name or login, which are skipped. Six
    // accounts remain to create.
    QCOMPARE(window.memo1.lines,
             (QStringList{BeginLine, LoginOk, BindOk, Found(8), DataBaseLoadOk, SetAccountStateOk, LogoutOk, EndLine}));
    // No Display and No Login are skipped; Frank's "sales" finds "Sales".
    QCOMPARE(window.memo2.lines, (QStringList{
                                     "-----Sales-----",
                                     "Ann Lee|Sales|alee",
                                     "-----The Best Team-----",
                                     "Bob King|The Best Team|bking",
                                     "-----Отдел продаж-----",
                                     "Иван Петров|Отдел продаж|ipetrov",
                                     "-----Department not set-----",
                                     "Carol Nodept|Department not set|cnodept",
                                     "Frank Sales|sales|fsales",
                                     "Tom Other|Department not set|tother",
                                 }));
    QVERIFY(window.messages.texts.isEmpty());

    const QString columns = QStringLiteral(
        "SELECT account_state, Login, state, FullName, Department, Telephone, Email, JobTitle, Birth, can_update, "
        "Description FROM users ORDER BY Login");
    // Accounts the directory does not hold keep NULL in the columns the run fills; "gone" is
    // blocked because it is missing from the group.
    QCOMPARE(Rows(databasePath_, columns),
             (QStringList{
                 "ACTIVE|alee|OFFLINE|Ann Lee|Sales|+1 555 0100, +1 555 0101, +1 555 0102|ann.lee@example.test|"
                 "Sales Manager|1980-02-03|yes|Key accounts",
                 // A new account takes the directory's state: Bob is disabled (514).
                 "BLOCKED|bking|OFFLINE|Bob King|The Best Team|, +1 555 0200|bob.king@example.test|Engineer|"
                 "Birth not set|yes|",
                 "ACTIVE|cnodept|OFFLINE|Carol Nodept|Department not set||carol@example.test||Birth not set|yes|",
                 "ACTIVE|fixed|OFFLINE|Fixed Person|<null>|<null>|<null>|<null>|<null>|no|<null>",
                 "ACTIVE|fsales|OFFLINE|Frank Sales|sales|+1 555 0300|||1990-10-11|yes|",
                 "BLOCKED|gone|OFFLINE|Gone Person|<null>|<null>|<null>|<null>|<null>|yes|<null>",
                 "ACTIVE|ipetrov|OFFLINE|Иван Петров|Отдел продаж|||Инженер|12.04.1975|yes|",
                 "ACTIVE|tother|OFFLINE|Tom Other|Department not set||||Birth not set|yes|",
             }));
    // Departments are stored in the order they were first met, which matches the order of the
    // headings in the second pane.
    QCOMPARE(Rows(databasePath_, QStringLiteral("SELECT Department FROM Departments ORDER BY rowid")),
             (QStringList{"Sales", "The Best Team", "Отдел продаж", "Department not set"}));
    const QStringList passwords =
        Rows(databasePath_, QStringLiteral("SELECT password FROM login_pas WHERE Login NOT IN ('gone', 'fixed')"));
    // Only the six created accounts get a new password; "gone" and "fixed" keep their '1' and '2'.
    QCOMPARE(passwords.size(), 6);
    // An initial password is "0" or one to eight digits without a leading zero, that is 0 to
    // 99999999.
    const QRegularExpression initialPassword(QStringLiteral("^(0|[1-9][0-9]{0,7})$"));
    for (const QString& password : passwords)
        QVERIFY2(initialPassword.match(password).hasMatch(), qPrintable(password));
    QVERIFY(window.ShowsNothingOf(SlapdTestServer::ReaderPassword(), error));

    // The second run, in the same window: the panes go on, nothing is created,
    // each applied member gets its department-and-name line, and the
    // directory's account state is written.
    error = window.Run(Fields());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // mid(8) skips the eight lines of the first run. This time the first pane also gets one
    // "department|name" line per applied member.
    QCOMPARE(window.memo1.lines.mid(8), (QStringList{
                                            BeginLine,
                                            LoginOk,
                                            BindOk,
                                            Found(8),
                                            DataBaseLoadOk,
                                            SetAccountStateOk,
                                            "Sales|Ann Lee",
                                            "The Best Team|Bob King",
                                            "Отдел продаж|Иван Петров",
                                            "Department not set|Carol Nodept",
                                            "sales|Frank Sales",
                                            "Department not set|Tom Other",
                                            LogoutOk,
                                            EndLine,
                                        }));
    // The second run adds nothing to the second pane, which still holds the first run's ten lines.
    QCOMPARE(window.memo2.lines.size(), 10);
    // Bob is disabled (514); Carol has no userAccountControl, so she counts
    // as enabled; the account the tools may not update keeps its state.
    QCOMPARE(States(databasePath_), (QStringList{"alee|ACTIVE", "bking|BLOCKED", "cnodept|ACTIVE", "fixed|ACTIVE",
                                                 "fsales|ACTIVE", "gone|BLOCKED", "ipetrov|ACTIVE", "tother|ACTIVE"}));
    // Eight login rows, six created plus the two existing ones, show that the second run created
    // no accounts.
    QCOMPARE(Rows(databasePath_, QStringLiteral("SELECT COUNT(*) FROM login_pas")), QStringList{"8"});
}

void TestDirectoryImportRun::EmptyGroupAsksBeforeBlocking_data()
{
    QTest::addColumn<bool>("withQuestion");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QStringList>("lastLines");
    QTest::addColumn<QStringList>("states");
    // Without a confirmed question, "gone" stays ACTIVE; "fixed" is never blocked in any row.
    const QStringList untouched{"fixed|ACTIVE", "gone|ACTIVE"};
    const QString stopped = RunTexts::StoppedLine;
    QTest::newRow("nobody to ask") << false << false << QStringList{stopped} << untouched;
    QTest::newRow("declined") << true << false << QStringList{stopped} << untouched;
    // Only a confirmed question lets the run go on to set states and log out.
    QTest::newRow("confirmed") << true << true << QStringList{SetAccountStateOk, LogoutOk, EndLine}
                               << QStringList{"fixed|ACTIVE", "gone|BLOCKED"};
}

void TestDirectoryImportRun::EmptyGroupAsksBeforeBlocking()
{
    QFETCH(bool, withQuestion);
    QFETCH(bool, answer);
    QFETCH(QStringList, lastLines);
    QFETCH(QStringList, states);
    AddExistingAccounts();
    Window window(withQuestion);
    window.question.answer = answer;
    // No group VelmoraUsers below CN=Users: a successful search with no entry.
    const QString error = window.Run(Fields(QStringLiteral("CN=Users,DC=example,DC=test")));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(window.memo1.lines,
             (QStringList{BeginLine, LoginOk, BindOk, Found(0), NotFoundUsers, DataBaseLoadOk} + lastLines));
    QVERIFY(window.memo2.lines.isEmpty());
    QCOMPARE(window.question.asked.size(), withQuestion ? 1 : 0);
    if (withQuestion)
        QVERIFY2(window.question.asked[0].contains(QStringLiteral("gone|Gone Person")),
                 qPrintable(window.question.asked[0]));
    QCOMPARE(window.result.Outcome, answer ? RunOutcome::Done : RunOutcome::Refused);
    QCOMPARE(States(databasePath_), states);
}

void TestDirectoryImportRun::MissingDatabaseTouchesNothing()
{
    AddExistingAccounts();
    Window window;
    DirectoryRunFields fields = Fields();
    // The run is pointed at a file that does not exist while the real database holds the two
    // existing accounts.
    fields.DataBase = dir_->filePath(QStringLiteral("missing.sqlite"));
    const QString error = window.Run(fields);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The run stops right after the search, with no database line, and reports the missing file as
    // a message instead of throwing, so the error stays empty.
    QCOMPARE(window.memo1.lines, (QStringList{BeginLine, LoginOk, BindOk, Found(8)}));
    QCOMPARE(window.messages.texts, QStringList{"Not found DataBase. Please select DataBase."});
    // The run does not create the missing file.
    QVERIFY(!QFileInfo::exists(fields.DataBase));
    QCOMPARE(States(databasePath_), (QStringList{"fixed|ACTIVE", "gone|ACTIVE"}));
}

void TestDirectoryImportRun::FailuresBeforeTheDatabaseTouchNothing_data()
{
    // "slapd" keeps the shared server, "closed" picks a free loopback port where nothing listens,
    // and any other value is a scenario name for the scripted peer. The memo1 column shows how far
    // the run got before failing.
    QTest::addColumn<QString>("server");  // "slapd", "closed" or a scripted peer's scenario
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("memo1");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("emptyBaseDn");

    const QString reader = SlapdTestServer::ReaderDn();
    QTest::newRow("refused bind") << "slapd" << reader << "wrong-Пароль" << QStringList{BeginLine, LoginOk}
                                  << "refused the bind as \"" + reader + "\"" << false;
    QTest::newRow("unreachable server") << "closed" << reader << SlapdTestServer::ReaderPassword()
                                        << QStringList{BeginLine} << "Cannot connect to the directory server" << false;
    // The server is unreachable, yet the pane shows only the begin line, so the empty password is
    // refused before any connection is tried.
    QTest::newRow("empty password") << "closed" << reader << "" << QStringList{BeginLine}
                                    << "The directory password for \"" + reader + "\" is empty" << false;
    QTest::newRow("connection dropped mid-search")
        << "drop" << ScriptedPeer::Login() << ScriptedPeer::Password() << QStringList{BeginLine, LoginOk, BindOk}
        << "The search for the members of VelmoraUsers" << false;
    QTest::newRow("search ends with an error")
        << "result-error" << ScriptedPeer::Login() << ScriptedPeer::Password()
        << QStringList{BeginLine, LoginOk, BindOk} << "Size limit exceeded" << false;
    QTest::newRow("search never answered")
        << "silent-search" << ScriptedPeer::Login() << ScriptedPeer::Password()
        << QStringList{BeginLine, LoginOk, BindOk} << "did not answer within 0.8 seconds" << false;
    // The test sets a Base DN of two spaces for this row, so a blank value counts as empty.
    QTest::newRow("empty base DN") << "slapd" << reader << SlapdTestServer::ReaderPassword() << QStringList{BeginLine}
                                   << "The Base DN is empty" << true;
    // Cut at the NUL, the login would bind as somebody else.
    QTest::newRow("NUL in the login") << "slapd" << reader + QChar(u'\0') + "x" << SlapdTestServer::ReaderPassword()
                                      << QStringList{BeginLine} << "The field \"Login\" holds a NUL character" << false;
}

void TestDirectoryImportRun::FailuresBeforeTheDatabaseTouchNothing()
{
    QFETCH(QString, server);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QStringList, memo1);
    QFETCH(QString, error);
    QFETCH(bool, emptyBaseDn);

    AddExistingAccounts();
    ScriptedPeer peer;
    DirectoryRunFields fields = Fields();
    fields.Login = login;
    fields.Password = password;
    if (emptyBaseDn)
        fields.BaseDN = QStringLiteral("  ");
    if (server == QStringLiteral("closed")) {
        fields.Server = QStringLiteral("127.0.0.1:%1").arg(FreeLoopbackPort());
    } else if (server != QStringLiteral("slapd")) {
        peer.Start(server);
        fields.Server = peer.Server();
    }

    Window window;
    window.timeoutMs = 800;
    const QString text = window.Run(fields);
    QVERIFY2(text.contains(error), qPrintable(text));
    QCOMPARE(window.memo1.lines, memo1);
    QVERIFY(window.memo2.lines.isEmpty());
    QVERIFY(window.messages.texts.isEmpty());
    QCOMPARE(States(databasePath_), (QStringList{"fixed|ACTIVE", "gone|ACTIVE"}));
    // An empty password is skipped because every text contains the empty string.
    if (!password.isEmpty())
        QVERIFY(window.ShowsNothingOf(password, text));
}

void TestDirectoryImportRun::NonIntegerAccountControlChangesNothing()
{
    // This account exists only in the database; if the run went on to apply the answer, it would
    // be blocked.
    ExecuteSqlite(databasePath_, QStringLiteral("INSERT INTO login_pas (Login, password) VALUES ('iafter', '3');\n"
                                                "INSERT INTO users (account_state, Login, state, FullName, can_update) "
                                                "VALUES ('ACTIVE', 'iafter', 'OFFLINE', 'Ida After', 'yes');\n"));
    Window window;
    const QString error = window.Run(Fields(QStringLiteral("OU=Broken,DC=example,DC=test")));
    // The error names the entry by its DN in the lower case the server returned, and quotes the
    // value that could not be read as a number.
    QVERIFY2(error.contains(QStringLiteral("\"cn=Hank Bad,ou=Broken,dc=example,dc=test\"")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("userAccountControl value \"abc\"")), qPrintable(error));
    // Every entry is read before the database is opened: nothing is blocked
    // on the strength of an answer that cannot be read whole.
    QCOMPARE(window.memo1.lines, (QStringList{BeginLine, LoginOk, BindOk, Found(3)}));
    QVERIFY(window.memo2.lines.isEmpty());
    QCOMPARE(States(databasePath_), (QStringList{"iafter|ACTIVE"}));
}

void TestDirectoryImportRun::FailedApplyUndoesTheRun()
{
    AddExistingAccounts();
    // The second new login is refused by the database, halfway through.
    ExecuteSqlite(databasePath_, QStringLiteral("CREATE TRIGGER refuse_bob BEFORE INSERT ON login_pas "
                                                "WHEN NEW.Login = 'bking' BEGIN SELECT RAISE(ABORT, 'no Bob'); END;"));
    // A full dump is compared, so any row, table or trigger change that survived the failed apply
    // would show.
    const QStringList before = QuerySqliteDump(databasePath_);
    Window window;
    const QString error = window.Run(Fields());
    QVERIFY2(error.contains(QStringLiteral("\"bking\"")) && error.contains(QStringLiteral("no Bob")),
             qPrintable(error));
    // The error names the refused login, carries the database's own message and says that nothing
    // was changed; the last pane line confirms the undo.
    QVERIFY2(error.contains(QStringLiteral("nothing was changed")), qPrintable(error));
    QCOMPARE(window.memo1.lines.last(), RunTexts::UndoneLine);
    QCOMPARE(QuerySqliteDump(databasePath_), before);
}

void TestDirectoryImportRun::NulInTheBaseDnIsRefused()
{
    AddExistingAccounts();
    // The search base would end at the NUL while the filter keeps the rest.
    ScriptedPeer peer;
    // The peer's "empty" scenario would answer with nothing; it only has to show that no request
    // arrives.
    peer.Start(QStringLiteral("empty"));
    DirectoryRunFields fields = Fields(BaseDn + QChar(u'\0') + QStringLiteral(",DC=other"));
    fields.Server = peer.Server();
    Window window;
    const QString error = window.Run(fields);
    QVERIFY2(error.contains(QStringLiteral("The field \"Base DN\" holds a NUL character")), qPrintable(error));
    QCOMPARE(window.memo1.lines, QStringList{BeginLine});
    QVERIFY(peer.Requests().isEmpty());  // nothing was sent
    QCOMPARE(States(databasePath_), (QStringList{"fixed|ACTIVE", "gone|ACTIVE"}));
}

// Without [AD] settings the run sends a bind, the rootDSE read that tells
// the kind (Active Directory here), the one search for the direct members
// of VelmoraUsers it always sent (its attributes and accountExpires), an
// unbind.
void TestDirectoryImportRun::DefaultSettingsSendTheOneSearch()
{
    ScriptedPeer peer;
    peer.Start(QStringLiteral("entries"));
    DirectoryRunFields fields = Fields(QStringLiteral("DC=peer,DC=test"));
    fields.Server = peer.Server();
    fields.Login = ScriptedPeer::Login();
    fields.Password = ScriptedPeer::Password();
    Window window;
    window.timeoutMs = 5000;
    const QString error = window.Run(fields);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The peer records requests as it receives them, so the count is polled until the unbind has
    // arrived, up to 5 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(peer.Requests().size(), 4, 5000);
    QList<QJsonObject> requests = peer.Requests();
    QCOMPARE(requests[0]["op"].toString(), QStringLiteral("bind"));
    // Taking the rootDSE read out of the list shifts the rest down: index 1 is then the member
    // search and index 2 the unbind.
    const QJsonObject rootDse = requests.takeAt(1);
    QCOMPARE(rootDse["op"].toString(), QStringLiteral("search"));
    QCOMPARE(rootDse["base"].toString(), QString());
    // LDAP scope 0 is a base-object read, and 2 below is a whole-subtree search.
    QCOMPARE(rootDse["scope"].toInt(), 0);
    QCOMPARE(requests[1]["op"].toString(), QStringLiteral("search"));
    QCOMPARE(requests[1]["base"].toString(), QStringLiteral("DC=peer,DC=test"));
    QCOMPARE(requests[1]["scope"].toInt(), 2);
    // The member filter joins objectCategory=user with a memberOf equal to VelmoraUsers under
    // CN=Users of the given base.
    QCOMPARE(requests[1]["filter"].toObject(),
             (QJsonObject{{"and", QJsonArray{QJsonObject{{"eq", QJsonArray{"objectCategory", "user"}}},
                                             QJsonObject{{"eq", QJsonArray{"memberOf",
                                                                           "CN=VelmoraUsers,CN=Users,DC=peer,DC=test"}}}}}}));
    QJsonArray attributes;
    for (const char* name : RequestedAttributeNames)
        attributes << QString::fromLatin1(name);
    QCOMPARE(attributes.last().toString(), QStringLiteral("accountExpires"));
    // The attributes must be exactly RequestedAttributeNames, in order.
    QCOMPARE(requests[1]["attributes"].toArray(), attributes);
    QCOMPARE(requests[2]["op"].toString(), QStringLiteral("unbind"));
    QCOMPARE(window.kind, DirectoryKind::Ad);
    QCOMPARE(window.memo1.lines, (QStringList{BeginLine, LoginOk, BindOk, Found(2), DataBaseLoadOk, SetAccountStateOk,
                                              LogoutOk, EndLine}));
}

// A group in an OU with people in nested groups: the run takes all of them,
// each once; the pane lines are the usual ones.
void TestDirectoryImportRun::NestedGroupInAnOuThroughTheRun()
{
    SlapdTestServer nested;
    // This test uses its own server loaded with the nested data, not the shared one.
    nested.Start(QStringLiteral(VELMORA_SOURCE_DIR "/tests/data/directory/nested.ldif"));
    DirectoryRunFields fields = Fields();
    fields.Server = nested.HostPort();
    Window window;
    // Group takes a full DN; with Nested set, people in subgroups are also found, and each of the
    // three is counted once.
    window.settings.Group = QStringLiteral("CN=Access,OU=Groups,DC=example,DC=test");
    window.settings.Nested = true;
    const QString error = window.Run(fields);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(window.memo1.lines, (QStringList{BeginLine, LoginOk, BindOk, Found(3), DataBaseLoadOk, SetAccountStateOk,
                                              LogoutOk, EndLine}));
    QCOMPARE(QuerySqliteRows(databasePath_, QStringLiteral("SELECT Login FROM users ORDER BY Login")),
             (QStringList{"alee", "bode", "cpark"}));
}

// A stock OpenLDAP (inetOrgPerson people with uid logins, ppolicy) with the
// memberof overlay and without it: the run tells the kind from the rootDSE,
// takes the group's people (groupOfNames or groupOfUniqueNames, nested, in a
// cycle, several groups) and names the member that is neither a person nor a
// group. An administrator's lock and a past shadowExpire block; a timed
// lock-out, shadowExpire 0 and -1 do not.
void TestDirectoryImportRun::StockOpenLdapThroughTheRun_data()
{
    QTest::addColumn<bool>("overlay");
    QTest::addColumn<bool>("memberOf");
    QTest::addColumn<bool>("nested");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<bool>("printerSkipped");

    // Group DNs keep the upper-case "DC=" form while the server stores entries in lower case.
    const QString messenger = QStringLiteral("cn=messenger,ou=groups,DC=example,DC=test");
    const QString unique = QStringLiteral("cn=unique,ou=groups,DC=example,DC=test");
    const QStringList direct{"ann|ACTIVE",  "bob|ACTIVE",   "carol|BLOCKED", "dave|ACTIVE",
                             "erin|ACTIVE", "frank|BLOCKED", "gina|ACTIVE"};
    QStringList nested = direct;
    // Index 7 is the end of the list, so hank follows gina in the login order that States returns.
    nested.insert(7, QStringLiteral("hank|ACTIVE"));
    QStringList both = direct;
    both << QStringLiteral("ivy|ACTIVE");

    // Columns: overlay loads slapd's memberof overlay, memberOf makes the run use memberOf
    // searches, and printerSkipped says whether the printer member must be reported. The expected
    // skips show it reported when the run reads the group's member values, but not in the single
    // memberOf search.
    QTest::newRow("groupOfNames, its own member values") << false << false << false << messenger << direct << true;
    QTest::newRow("nested, through a cycle") << false << false << true << messenger << nested << true;
    QTest::newRow("groupOfUniqueNames") << false << false << false << unique
                                        << QStringList{"ann|ACTIVE", "ivy|ACTIVE"} << false;
    QTest::newRow("two groups, a person in both once")
        << false << false << false << messenger + u';' + unique << both << true;
    QTest::newRow("memberof overlay, one memberOf search") << true << true << false << messenger << direct << false;
    QTest::newRow("memberof overlay, nested walk") << true << true << true << messenger << nested << true;
}

void TestDirectoryImportRun::StockOpenLdapThroughTheRun()
{
    QFETCH(bool, overlay);
    QFETCH(bool, memberOf);
    QFETCH(bool, nested);
    QFETCH(QString, group);
    QFETCH(QStringList, states);
    QFETCH(bool, printerSkipped);
    SlapdTestServer stock;
    SlapdTestServer::Settings settings;
    settings.stockSchema = true;
    settings.memberOf = overlay;
    stock.Start(SlapdTestServer::StockPeopleLdifPath(), settings);
    // People and groups are loaded separately, with the groups added after the server has started.
    stock.AddEntries(SlapdTestServer::StockGroupsLdifPath());

    DirectoryRunFields fields = Fields();
    fields.Server = stock.HostPort();
    Window window;
    window.settings.Group = group;
    window.settings.Nested = nested;
    window.settings.MemberOf = memberOf;
    const QString error = window.Run(fields);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(window.kind, DirectoryKind::OpenLdap);
    // Found equals the number of people stored, so each person is counted once even through a
    // cycle or two groups.
    QCOMPARE(window.memo1.lines, (QStringList{BeginLine, LoginOk, BindOk, Found(int(states.size())), DataBaseLoadOk,
                                              SetAccountStateOk, LogoutOk, EndLine}));
    QCOMPARE(States(databasePath_), states);
    // As the group holds it (slapd keeps member values normalised).
    const QStringList printer{QStringLiteral("cn=printer,ou=people,dc=example,dc=test")};
    QCOMPARE(window.skipped, printerSkipped ? printer : QStringList());
    // Each skipped member also produces exactly one notice through the callback set in
    // Window::Run.
    QCOMPARE(window.notices.size(), window.skipped.size());
    // The kind's words fill the record: uid, displayName, departmentNumber, roomNumber.
    QCOMPARE(Rows(databasePath_, QStringLiteral("SELECT FullName, Department, Email FROM users WHERE Login = 'ann'")),
             QStringList{"Ann Lee|Sales|ann@example.test"});
}

// Runs under a QCoreApplication, with no GUI; the .moc include compiles the Q_OBJECT class
// declared in this file.
QTEST_GUILESS_MAIN(TestDirectoryImportRun)
#include "TestDirectoryImportRun.moc"
