// velmora-sync driven as a process, as a timer or a script starts it: a real
// slapd, a real PostgreSQL server, real workbooks and SQLite files. What it
// prints and changes is compared with what the run layer behind the windows
// writes to its panes for the same source and a twin of the same database.

#include "DirectoryImportRun.h"
#include "ProgramVersion.h"
#include "ScriptedLdapPeer.h"
#include "SlapdTestServer.h"
#include "SpreadsheetImportRun.h"
#include "StartupEnvironment.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Program = QStringLiteral(VELMORA_SYNC_PROGRAM);
const QString Directory = QStringLiteral("directory");
const QString BaseDn = QStringLiteral("DC=example,DC=test");
const QString WindowVersionCaption = VersionCaption();  // on the directory window's Label1
const QString ErrorPrefix = QStringLiteral("velmora-sync: ");
const QString NotChanged = QStringLiteral("The user database was not changed.");

// Before each run: one account the tools may update, one they may not.
const QString Seed = QStringLiteral(
    "INSERT INTO login_pas (\"Login\", password) VALUES ('gone', '1');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) "
    "VALUES ('ACTIVE', 'gone', 'OFFLINE', 'Gone Person', 'yes');\n"
    "INSERT INTO login_pas (\"Login\", password) VALUES ('fixed', '2');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) "
    "VALUES ('ACTIVE', 'fixed', 'OFFLINE', 'Fixed Person', 'no');\n");

QString Fixture(const QString& name)
{
    return QStringLiteral(VELMORA_RUN_FIXTURES "/") + name;
}

// Both panes of a window in one list, in the order written, prefixed as the
// command prints them.
class PrefixedPane : public LogPane {
public:
    PrefixedPane(QStringList& lines, const QString& prefix)
        : lines_(lines),
          prefix_(prefix)
    {
    }
    void AppendLine(const QString& line) override { lines_ << prefix_ + line; }

private:
    QStringList& lines_;
    QString prefix_;
};

// What the window would show for one run.
struct WindowRun {
    QStringList lines;
    CapturingMessages messages;
    RunResult result;
    QString error;  // the error box's text; empty when none
};

// One finished velmora-sync.
struct Finished {
    int exitCode = -1;
    QStringList out;
    QStringList err;
    QByteArray everything;   // stdout and stderr
    QByteArray commandLine;  // /proc/<pid>/cmdline while it ran
};

QStringList Lines(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).split(u'\n', Qt::SkipEmptyParts);
}

Finished RunSync(const QStringList& arguments, const QByteArray& input = {},
                 const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                 const QString& program = Program)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted())
        throw std::runtime_error("cannot start velmora-sync");
    Finished finished;
    // Until the child has replaced its image, its command line is ours; a
    // child that already ended leaves it empty, which the callers check.
    const QByteArray programName = QFileInfo(program).fileName().toLocal8Bit();
    static_cast<void>(QTest::qWaitFor(
        [&] {
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
            finished.commandLine = commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll() : QByteArray();
            return finished.commandLine.contains(programName) || process.state() != QProcess::Running;
        },
        2000));
    process.write(input);
    process.closeWriteChannel();
    // A short run may have ended while its command line was read.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        throw std::runtime_error("velmora-sync did not end");
    }
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    finished.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    finished.out = Lines(out);
    finished.err = Lines(err);
    finished.everything = out + err;
    return finished;
}

// The window's error text as the command's one line, without what it adds.
QString OneLine(const QString& text)
{
    return text.split(u'\n', Qt::SkipEmptyParts).join(u' ');
}

QJsonObject ReadReport(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject CountsOf(const RunCounts& counts)
{
    return QJsonObject{{"created", double(counts.Created)},
                       {"updated", double(counts.Updated)},
                       {"newlyBlocked", double(counts.NewlyBlocked)},
                       {"skipped", double(counts.Skipped)},
                       {"departmentsCreated", double(counts.DepartmentsCreated)}};
}

void WriteFile(const QString& path, const QByteArray& data, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        throw std::runtime_error("cannot write a test file");
    file.close();
    QFile::setPermissions(path, permissions);
}

constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

}  // namespace

class TestVelmoraSync : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void PrintsTheWindowsLines_data();
    void PrintsTheWindowsLines();
    void FailuresChangeNothing_data();
    void FailuresChangeNothing();
    void LinesAppearWhileItWaits();
    void StopSignalCancelsWhileReading_data();
    void StopSignalCancelsWhileReading();
    void GuardRefusesOverTheLimit_data();
    void GuardRefusesOverTheLimit();
    void ConfiguredLimitAndStartUpErrors_data();
    void ConfiguredLimitAndStartUpErrors();
    void UsageErrors_data();
    void UsageErrors();
    void HelpAndVersion();
    void UnwritableReportFailsAfterTheRun();
    void PasswordFileOthersMayReadIsRefused_data();
    void PasswordFileOthersMayReadIsRefused();
    void LinksNoGuiLibrary();

private:
    // A user database of the test: a SQLite file or a database of the test's
    // PostgreSQL server, seeded with Seed.
    struct Database {
        QString text;  // what --database takes
        QString path;  // SQLite only
        QString name;  // PostgreSQL only
    };
    Database NewDatabase(const QString& kind);
    void Execute(const Database& db, const QString& statements);
    QStringList Rows(const Database& db, const QString& sql);
    // Everything of the accounts but the new accounts' random passwords.
    QStringList Accounts(const Database& db);
    // Everything, the passwords too: equal means nothing changed.
    QStringList Everything(const Database& db);

    // The command line of a run from source (Directory or a workbook).
    QStringList SourceArguments(const QString& source, const QString& server = {});
    WindowRun RunAsWindow(const QString& source, const Database& db, RunOptions options, const QString& server = {},
                          const QString& password = {}, int timeoutMs = 0);
    void VerifySearchLine(const QString& line, const QStringList& window);
    void VerifyNoPassword(const Finished& finished, const QString& password);

    SlapdTestServer slapd_;
    PostgresTestServer postgres_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString passwordFile_;
    QString reportFile_;
};

void TestVelmoraSync::initTestCase()
{
    SlapdTestServer::Settings settings;
    settings.sizeLimit = 3;  // below the group's size: the search must page
    slapd_.Start(SlapdTestServer::MembersLdifPath(), settings);
    postgres_.Start({QStringLiteral("fsync=off")});
}

void TestVelmoraSync::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    passwordFile_ = dir_->filePath(QStringLiteral("ldap-password"));
    WriteFile(passwordFile_, SlapdTestServer::ReaderPassword().toUtf8() + "\n", OwnerOnly);
    reportFile_ = dir_->filePath(QStringLiteral("report.json"));
}

void TestVelmoraSync::cleanup()
{
    QLocale::setDefault(QLocale::system());
}

TestVelmoraSync::Database TestVelmoraSync::NewDatabase(const QString& kind)
{
    Database db;
    if (kind == QLatin1String("sqlite")) {
        db.path = dir_->filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".sqlite"));
        CreateSqliteUserDatabase(db.path);
        db.text = db.path;
    } else {
        db.name = QStringLiteral("users_") + QUuid::createUuid().toString(QUuid::Id128);
        postgres_.CreateDatabase(db.name);
        db.text = postgres_.Uri(db.name);
    }
    Execute(db, Seed);
    return db;
}

void TestVelmoraSync::Execute(const Database& db, const QString& statements)
{
    if (!db.path.isEmpty())
        ExecuteSqlite(db.path, statements);
    else
        postgres_.Execute(db.name, statements);
}

QStringList TestVelmoraSync::Rows(const Database& db, const QString& sql)
{
    if (!db.path.isEmpty())
        return QuerySqliteRows(db.path, sql);
    QStringList rows;
    const QString connection = QUuid::createUuid().toString();
    {
        QSqlDatabase pg = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        pg.setHostName(QStringLiteral("127.0.0.1"));
        pg.setPort(postgres_.Port());
        pg.setUserName(postgres_.User());
        pg.setPassword(postgres_.Password());
        pg.setDatabaseName(db.name);
        if (!pg.open())
            throw std::runtime_error(pg.lastError().text().toStdString());
        QSqlQuery query(pg);
        if (!query.exec(sql))
            throw std::runtime_error(query.lastError().text().toStdString());
        while (query.next()) {
            QStringList columns;
            for (int i = 0; i < query.record().count(); ++i)
                columns << (query.isNull(i) ? QStringLiteral("<null>") : query.value(i).toString());
            rows << columns.join(u'|');
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return rows;
}

QStringList TestVelmoraSync::Accounts(const Database& db)
{
    return Rows(db, QStringLiteral("SELECT account_state, \"Login\", state, \"FullName\", \"Department\", "
                                   "\"Telephone\", \"Email\", \"JobTitle\", \"Birth\", can_update, \"Description\" "
                                   "FROM users ORDER BY \"Login\""))
           + Rows(db, QStringLiteral("SELECT \"Department\" FROM \"Departments\" ORDER BY \"Department\""))
           + Rows(db, QStringLiteral("SELECT \"Login\" FROM login_pas ORDER BY \"Login\""));
}

QStringList TestVelmoraSync::Everything(const Database& db)
{
    if (!db.path.isEmpty())
        return QuerySqliteDump(db.path);
    return Accounts(db) + Rows(db, QStringLiteral("SELECT \"Login\", password FROM login_pas ORDER BY \"Login\""));
}

QStringList TestVelmoraSync::SourceArguments(const QString& source, const QString& server)
{
    if (source != Directory)
        return {QStringLiteral("workbook"), QStringLiteral("--input"), Fixture(source)};
    return {Directory,
            QStringLiteral("--server"),
            server.isEmpty() ? slapd_.HostPort() : server,
            QStringLiteral("--base-dn"),
            BaseDn,
            QStringLiteral("--login"),
            server.isEmpty() ? SlapdTestServer::ReaderDn() : ScriptedPeer::Login()};
}

WindowRun TestVelmoraSync::RunAsWindow(const QString& source, const Database& db, RunOptions options,
                                       const QString& server, const QString& password, int timeoutMs)
{
    WindowRun window;
    PrefixedPane memo1(window.lines, QStringLiteral("Processing: "));
    PrefixedPane memo2(window.lines, QStringLiteral("New: "));
    try {
        if (source == Directory) {
            DirectoryImportRun run(memo1, memo2, window.messages, options);
            run.SetNetworkTimeout(timeoutMs);
            window.result = run.Execute(
                DirectoryRunFields{WindowVersionCaption, server.isEmpty() ? slapd_.HostPort() : server,
                                   server.isEmpty() ? SlapdTestServer::ReaderDn() : ScriptedPeer::Login(),
                                   password.isEmpty() ? SlapdTestServer::ReaderPassword() : password, BaseDn, db.text});
        } else {
            SpreadsheetImportRun run(memo1, memo2, window.messages, options);
            window.result = run.Execute(Fixture(source), db.text);
        }
    } catch (const VelmoraError& error) {
        window.error = error.Message();
    }
    if (window.error.isEmpty() && !window.messages.texts.isEmpty())
        window.error = window.messages.texts.join(u'\n');
    return window;
}

// The logged search is a command line that finds, pasted into a shell, the
// entries the run found.
void TestVelmoraSync::VerifySearchLine(const QString& line, const QStringList& window)
{
    QVERIFY2(line.startsWith(QStringLiteral("ldapsearch -x -H ldap://127.0.0.1:%1 -D ").arg(slapd_.Port())),
             qPrintable(line));
    for (const char* word :
         {" -W ", " -b ", " -s sub ", " -a always ", " -E pr=500/noprompt ", " sAMAccountName ", " otherTelephone"})
        QVERIFY2(line.contains(QLatin1String(word)), qPrintable(line));
    const QString bare = dir_->filePath(QStringLiteral("bare-password"));
    WriteFile(bare, SlapdTestServer::ReaderPassword().toUtf8(), OwnerOnly);
    QString pasted = line;
    pasted.replace(QStringLiteral(" -W "), QStringLiteral(" -y '%1' ").arg(bare));
    const QStringList entries = QString::fromUtf8(RunToEnd(QStringLiteral("sh"), {QStringLiteral("-c"), pasted}))
                                    .split(u'\n')
                                    .filter(QRegularExpression(QStringLiteral("^dn::? ")));
    static const QRegularExpression found(QStringLiteral("Search OK\\. Found:(\\d+) "));
    const QStringList foundLines = window.filter(found);
    QCOMPARE(foundLines.size(), 1);
    QCOMPARE(entries.size(), found.match(foundLines.first()).captured(1).toInt());
}

void TestVelmoraSync::VerifyNoPassword(const Finished& finished, const QString& password)
{
    QFile report(reportFile_);
    const QByteArray reportText = report.open(QIODevice::ReadOnly) ? report.readAll() : QByteArray();
    for (const QByteArray* text : {&finished.everything, &finished.commandLine, &reportText})
        QVERIFY(!text->contains(password.toUtf8()));
}

void TestVelmoraSync::PrintsTheWindowsLines_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("passwordFrom");  // file, stdin or credentials
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QString>("locale");

    QTest::newRow("directory into SQLite, password file") << Directory << "sqlite"
                                                          << "file" << false << false << "C.UTF-8";
    QTest::newRow("directory into PostgreSQL, password on stdin") << Directory << "postgresql"
                                                                  << "stdin" << false << false << "C.UTF-8";
    QTest::newRow("directory dry run, systemd credential") << Directory << "sqlite"
                                                           << "credentials" << true << false << "C.UTF-8";
    QTest::newRow("xlsx into SQLite") << "same-staff.xlsx"
                                      << "sqlite"
                                      << "" << false << false << "C.UTF-8";
    QTest::newRow("xls into PostgreSQL, German locale") << "same-staff.xls"
                                                        << "postgresql"
                                                        << "" << false << false << "de_DE.UTF-8";
    QTest::newRow("ods dry run into SQLite") << "same-staff.ods"
                                             << "sqlite"
                                             << "" << true << false << "C.UTF-8";
    QTest::newRow("xlsx quiet into PostgreSQL") << "staff.xlsx"
                                                << "postgresql"
                                                << "" << false << true << "C.UTF-8";
}

void TestVelmoraSync::PrintsTheWindowsLines()
{
    QFETCH(QString, source);
    QFETCH(QString, database);
    QFETCH(QString, passwordFrom);
    QFETCH(bool, dryRun);
    QFETCH(bool, quiet);
    QFETCH(QString, locale);

    const Database db = NewDatabase(database);
    const Database twin = NewDatabase(database);
    const QStringList before = Everything(db);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), locale);
    QStringList arguments = SourceArguments(source);
    QByteArray input;
    if (passwordFrom == QLatin1String("file")) {
        arguments << QStringLiteral("--password-file") << passwordFile_;
    } else if (passwordFrom == QLatin1String("stdin")) {
        arguments << QStringLiteral("--password-stdin");
        input = SlapdTestServer::ReaderPassword().toUtf8() + "\r\n";
    } else if (passwordFrom == QLatin1String("credentials")) {
        QDir(dir_->path()).mkdir(QStringLiteral("credentials"));
        QFile::copy(passwordFile_, dir_->filePath(QStringLiteral("credentials/velmora-ldap-password")));
        environment.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), dir_->filePath(QStringLiteral("credentials")));
    }
    arguments << QStringLiteral("--database") << db.text << QStringLiteral("--report") << reportFile_;
    if (dryRun)
        arguments << QStringLiteral("--dry-run");
    if (quiet)
        arguments << QStringLiteral("--quiet");
    const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Finished finished = RunSync(arguments, input, environment);

    QLocale::setDefault(QLocale(locale));
    RunOptions options;
    options.Preview = dryRun;
    const WindowRun window = RunAsWindow(source, twin, options);
    QVERIFY2(window.error.isEmpty(), qPrintable(window.error));

    QVERIFY2(finished.exitCode == 0, qPrintable(finished.err.join(u'\n')));
    QCOMPARE(finished.out, quiet ? QStringList() : window.lines);
    if (source == Directory && !quiet) {
        QCOMPARE(finished.err.size(), 1);
        VerifySearchLine(finished.err.first(), window.lines);
    } else {
        QCOMPARE(finished.err, QStringList());
    }
    QCOMPARE(Everything(db) == before, dryRun);
    if (!dryRun)
        QCOMPARE(Accounts(db), Accounts(twin));

    const QJsonObject report = ReadReport(reportFile_);
    QCOMPARE(report.value("program").toString(), QStringLiteral("velmora-sync"));
    QCOMPARE(report.value("version").toString(), QStringLiteral(VELMORA_PROJECT_VERSION));
    QCOMPARE(report.value("source").toString(), source == Directory ? Directory : QStringLiteral("workbook"));
    QCOMPARE(report.value("outcome").toString(), dryRun ? QStringLiteral("dry-run") : QStringLiteral("ok"));
    QCOMPARE(report.value("counts").toObject(), CountsOf(window.result.Counts));
    QVERIFY(window.result.Counts.Created > 0);
    QCOMPARE(report.value("newlyBlockedLogins").toArray(), QJsonArray{QStringLiteral("gone")});
    QVERIFY(report.value("error").isNull());
    const QDateTime reportStart = QDateTime::fromString(report.value("started").toString(), Qt::ISODate);
    const QDateTime reportEnd = QDateTime::fromString(report.value("ended").toString(), Qt::ISODate);
    QVERIFY(report.value("ended").toString().endsWith(u'Z'));
    QVERIFY(started <= reportStart && reportStart <= reportEnd && reportEnd <= QDateTime::currentDateTimeUtc());
    VerifyNoPassword(finished, SlapdTestServer::ReaderPassword());
}

void TestVelmoraSync::FailuresChangeNothing_data()
{
    QTest::addColumn<QString>("source");  // Directory, a workbook, or a scripted peer's scenario
    QTest::addColumn<QString>("server");  // slapd (empty), closed, or peer
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("missingDatabase");
    QTest::addColumn<bool>("refusingDatabase");
    QTest::addColumn<QString>("reason");  // a part of the error text

    const QString reader = SlapdTestServer::ReaderPassword();
    QTest::newRow("wrong password") << Directory << ""
                                    << "wrong-Пароль" << QStringList() << false << false
                                    << "refused the bind as \"" + SlapdTestServer::ReaderDn() + "\"";
    // The window's box masks the password wherever it shows up: here in the
    // server's own words.
    QTest::newRow("password within the error text")
        << Directory << ""
        << "credentials" << QStringList() << false << false << "Invalid credentials";
    QTest::newRow("closed port") << Directory << "closed" << reader << QStringList() << false << false
                                 << "Cannot connect to the directory server";
    QTest::newRow("silent server, short timeout")
        << Directory << "silent-search" << ScriptedPeer::Password() << QStringList{"--timeout", "0.8"} << false << false
        << "did not answer within 0.8 seconds";
    QTest::newRow("database not found") << Directory << "" << reader << QStringList() << true << false
                                        << "Not found DataBase. Please select DataBase.";
    QTest::newRow("workbook not found") << "no-such-staff.xlsx"
                                        << ""
                                        << "" << QStringList() << false << false
                                        << "Not found Input. Please select Input.";
    QTest::newRow("unreadable cell") << "error-cell.ods"
                                     << ""
                                     << "" << QStringList() << false << false << "F5";
    QTest::newRow("database refuses a statement") << "same-staff.xlsx"
                                                  << ""
                                                  << "" << QStringList() << false << true << "refused by the database";
}

void TestVelmoraSync::FailuresChangeNothing()
{
    QFETCH(QString, source);
    QFETCH(QString, server);
    QFETCH(QString, password);
    QFETCH(QStringList, options);
    QFETCH(bool, missingDatabase);
    QFETCH(bool, refusingDatabase);
    QFETCH(QString, reason);

    Database db = NewDatabase(QStringLiteral("sqlite"));
    Database twin = NewDatabase(QStringLiteral("sqlite"));
    if (missingDatabase) {
        db.text = dir_->filePath(QStringLiteral("missing.sqlite"));
        twin.text = db.text;
    }
    if (refusingDatabase) {
        for (const Database* each : {&db, &twin})
            ExecuteSqlite(each->path, QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON login_pas BEGIN "
                                                     "SELECT RAISE(ABORT, 'refused by the database'); END;"));
    }
    const QStringList before = Everything(db);

    // Each run gets a peer of its own; a closed port stays closed for both.
    ScriptedPeer cliPeer;
    ScriptedPeer windowPeer;
    QString cliServer;
    QString windowServer;
    if (server == QLatin1String("closed")) {
        cliServer = windowServer = QStringLiteral("127.0.0.1:%1").arg(FreeLoopbackPort());
    } else if (!server.isEmpty()) {
        cliPeer.Start(server);
        windowPeer.Start(server);
        cliServer = cliPeer.Server();
        windowServer = windowPeer.Server();
    }
    WriteFile(passwordFile_, password.toUtf8() + "\n", OwnerOnly);
    QStringList arguments = SourceArguments(source, cliServer);
    if (source == Directory)
        arguments << QStringLiteral("--password-file") << passwordFile_;
    arguments << QStringList{"--database", db.text, "--report", reportFile_} << options;
    const Finished finished = RunSync(arguments);
    const WindowRun window = RunAsWindow(source, twin, {}, windowServer, password, 800);

    QVERIFY2(window.error.contains(reason), qPrintable(window.error));
    QCOMPARE(finished.exitCode, 1);
    QCOMPARE(finished.out, window.lines);
    QVERIFY(!finished.err.isEmpty());
    const QString line = finished.err.last();
    // The text of the window's box but for what differs between the two
    // runs: the peer's port and the twin database's name.
    QString shown = OneLine(window.error);
    if (!password.isEmpty())
        shown.replace(password, QStringLiteral("****"));
    shown.replace(twin.text, db.text);
    if (!windowServer.isEmpty())
        shown.replace(windowServer, cliServer);
    QVERIFY2(line.startsWith(ErrorPrefix + shown), qPrintable(line));
    if (window.error.contains(QStringLiteral("nothing was changed"), Qt::CaseInsensitive))
        QCOMPARE(line, ErrorPrefix + shown);
    else
        QVERIFY2(line.endsWith(u' ' + NotChanged), qPrintable(line));
    if (!missingDatabase)
        QCOMPARE(Everything(db), before);
    QVERIFY(!QFile::exists(dir_->filePath(QStringLiteral("missing.sqlite"))));

    const QJsonObject report = ReadReport(reportFile_);
    QCOMPARE(report.value("outcome").toString(), QStringLiteral("failed"));
    QCOMPARE(report.value("error").toString(), line.mid(ErrorPrefix.size()));
    QCOMPARE(report.value("counts").toObject(), CountsOf(RunCounts()));
    QCOMPARE(report.value("newlyBlockedLogins").toArray(), QJsonArray());
    if (server == QLatin1String("silent-search"))
        QVERIFY(!finished.commandLine.isEmpty());  // it was still running when looked at
    if (!password.isEmpty())
        VerifyNoPassword(finished, password);
}

// Each line is out while the run still waits for the server, not when it
// ends; the password is not on the running command's line.
void TestVelmoraSync::LinesAppearWhileItWaits()
{
    ScriptedPeer peer;
    peer.Start(QStringLiteral("silent-search"));
    WriteFile(passwordFile_, ScriptedPeer::Password().toUtf8() + "\n", OwnerOnly);
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    QProcess process;
    process.start(Program,
                  SourceArguments(Directory, peer.Server())
                      + QStringList{"--password-file", passwordFile_, "--database", db.text, "--timeout", "4"});
    QVERIFY(process.waitForStarted());
    // The child may not have replaced its image yet when started is told.
    QByteArray running;
    QVERIFY(QTest::qWaitFor(
        [&] {
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
            running = commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll() : QByteArray();
            return running.contains("--password-file");
        },
        5000));
    QVERIFY(!running.contains(ScriptedPeer::Password().toUtf8()));

    QByteArray out;
    while (!out.contains("Bind OK") && process.waitForReadyRead(3000))
        out += process.readAllStandardOutput();
    QCOMPARE(process.state(), QProcess::Running);
    QCOMPARE(Lines(out),
             (QStringList{"Processing: ----- BEGIN Velmora Tessel.AD Ver:" + WindowVersionCaption + " -----",
                          "Processing: ----- Login OK -----", "Processing: ----- Bind OK -----"}));
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
}

void TestVelmoraSync::StopSignalCancelsWhileReading_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("lastLineBefore");  // printed before the wait
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("signalName");

    QTest::newRow("SIGTERM during the TCP connect")
        << "never-connects" << QByteArray("-----\n") << SIGTERM << "SIGTERM";
    QTest::newRow("SIGINT during the search") << "silent-search" << QByteArray("Bind OK -----\n") << SIGINT << "SIGINT";
}

void TestVelmoraSync::StopSignalCancelsWhileReading()
{
    QFETCH(QString, scenario);
    QFETCH(QByteArray, lastLineBefore);
    QFETCH(int, signal);
    QFETCH(QString, signalName);
    ScriptedPeer peer;
    peer.Start(scenario);
    WriteFile(passwordFile_, ScriptedPeer::Password().toUtf8() + "\n", OwnerOnly);
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    QProcess process;
    process.start(Program,
                  SourceArguments(Directory, peer.Server())
                      + QStringList{"--password-file", passwordFile_, "--database", db.text, "--report", reportFile_});
    QVERIFY(process.waitForStarted());
    QByteArray out;
    while (!out.endsWith(lastLineBefore) && process.waitForReadyRead(5000))
        out += process.readAllStandardOutput();
    QTest::qWait(300);  // into the wait
    QCOMPARE(process.state(), QProcess::Running);

    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(process.processId()), signal);
    QVERIFY(process.waitForFinished(5000));
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    out += process.readAllStandardOutput();
    QCOMPARE(Lines(out).last(), QStringLiteral("Processing: ----- Run cancelled: nothing was changed -----"));
    QCOMPARE(Lines(process.readAllStandardError()).last(),
             "velmora-sync: Stopped by " + signalName + " while reading the source: nothing was changed.");
    QCOMPARE(ReadReport(reportFile_).value("outcome").toString(), QStringLiteral("cancelled"));
    QCOMPARE(Everything(db), before);
}

void TestVelmoraSync::GuardRefusesOverTheLimit_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("maxBlock");  // empty: not given
    QTest::addColumn<int>("exitCode");

    QTest::newRow("workbook of nobody, default limit") << "titles-only.xlsx"
                                                       << "" << 3;
    QTest::newRow("directory, limit 0") << Directory << "0" << 3;
    QTest::newRow("workbook of nobody, limit off") << "titles-only.xlsx"
                                                   << "off" << 0;
    QTest::newRow("directory, limit 100%") << Directory << "100%" << 0;
}

void TestVelmoraSync::GuardRefusesOverTheLimit()
{
    QFETCH(QString, source);
    QFETCH(QString, maxBlock);
    QFETCH(int, exitCode);

    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const Database twin = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    QStringList arguments = SourceArguments(source);
    if (source == Directory)
        arguments << QStringLiteral("--password-file") << passwordFile_;
    arguments << QStringLiteral("--database") << db.text << QStringLiteral("--report") << reportFile_;
    if (!maxBlock.isEmpty())
        arguments << QStringLiteral("--max-block") << maxBlock;
    const Finished finished = RunSync(arguments);

    RunOptions options;
    if (!maxBlock.isEmpty())
        options.Limit = *BlockLimit::Parse(maxBlock);
    const WindowRun window = RunAsWindow(source, twin, options);
    QVERIFY2(window.error.isEmpty(), qPrintable(window.error));
    QCOMPARE(window.result.Outcome, exitCode == 3 ? RunOutcome::Refused : RunOutcome::Done);

    QCOMPARE(finished.exitCode, exitCode);
    QCOMPARE(finished.out, window.lines);
    const QJsonObject report = ReadReport(reportFile_);
    QCOMPARE(report.value("counts").toObject(), CountsOf(window.result.Counts));
    QCOMPARE(report.value("newlyBlockedLogins").toArray(), QJsonArray{QStringLiteral("gone")});
    if (exitCode == 3) {
        QVERIFY(window.result.RefusalText.contains(QStringLiteral("Nothing was changed.")));
        QCOMPARE(finished.err.last(), ErrorPrefix + window.result.RefusalText);
        QCOMPARE(report.value("outcome").toString(), QStringLiteral("refused"));
        QCOMPARE(report.value("error").toString(), window.result.RefusalText);
        QCOMPARE(Everything(db), before);
    } else {
        QCOMPARE(report.value("outcome").toString(), QStringLiteral("ok"));
        QCOMPARE(Accounts(db), Accounts(twin));
        QVERIFY(
            Accounts(db).contains(QStringLiteral("BLOCKED|gone|OFFLINE|Gone Person|<null>|<null>|<null>|"
                                                 "<null>|<null>|yes|<null>")));
    }
}

void TestVelmoraSync::ConfiguredLimitAndStartUpErrors_data()
{
    QTest::addColumn<QString>("maxBlock");  // [SYNC] MaxBlock of velmora.ini
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");  // the line on stderr, after the settings file's name

    QTest::newRow("setting off lets the run block") << "off" << QStringList() << 0 << "";
    QTest::newRow("setting 0 refuses") << "0" << QStringList() << 3 << "";
    QTest::newRow("option overrides the setting") << "0" << QStringList{"--max-block", "off"} << 0 << "";
    QTest::newRow("malformed setting") << "many" << QStringList() << 1
                                       << " not correct MaxBlock parameter. " + NotChanged;
    QTest::newRow("malformed setting, option given")
        << "many" << QStringList{"--max-block", "off"} << 1 << " not correct MaxBlock parameter. " + NotChanged;
}

void TestVelmoraSync::ConfiguredLimitAndStartUpErrors()
{
    QFETCH(QString, maxBlock);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, error);

    // A private settings directory is mounted over the fixed one, in a mount
    // namespace of the command's own.
    QDir().mkpath(GetWindowsDir());
    QDir(dir_->path()).mkdir(QStringLiteral("settings"));
    const QString settings = dir_->filePath(QStringLiteral("settings"));
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    QStringList inNamespace{QStringLiteral("-m")};
    if (geteuid() != 0)
        inNamespace << QStringLiteral("--map-root-user");
    inNamespace << QStringList{"sh", "-c",     "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                               "sh", settings, GetWindowsDir()};
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (unshare.isEmpty() || RunSync(inNamespace + QStringList{"true"}, {}, environment, unshare).exitCode != 0)
        QSKIP("mount namespaces are not available here");
    WriteFile(settings + QStringLiteral("/velmora.ini"), "[SYNC]\nMaxBlock=" + maxBlock.toUtf8() + "\n", OwnerOnly);

    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    const QStringList arguments = inNamespace + QStringList{Program}
                                  + SourceArguments(QStringLiteral("titles-only.xlsx"))
                                  + QStringList{"--database", db.text} + options;
    const Finished finished = RunSync(arguments, {}, environment, unshare);

    QCOMPARE(finished.exitCode, exitCode);
    QCOMPARE(Everything(db) == before, exitCode != 0);
    if (!error.isEmpty()) {
        QCOMPARE(finished.err, QStringList{ErrorPrefix + GetWindowsDir() + QStringLiteral("/velmora.ini") + error});
        QCOMPARE(finished.out, QStringList());
    }
}

void TestVelmoraSync::UsageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    const QStringList workbook{"workbook", "--input", Fixture("staff.xlsx")};
    const QStringList directory{"directory", "--server", "127.0.0.1",  "--base-dn", BaseDn,
                                "--login",   "reader",   "--database", "db.sqlite"};
    QTest::newRow("nothing") << QStringList() << "missing subcommand (directory or workbook)";
    QTest::newRow("unknown subcommand") << QStringList{"ldap"} << "unknown subcommand \"ldap\"";
    QTest::newRow("unknown option") << workbook + QStringList{"--database", "db", "--force"}
                                    << "unknown option --force";
    QTest::newRow("missing value") << workbook + QStringList{"--database"} << "--database needs a value";
    QTest::newRow("missing database") << workbook << "missing --database";
    QTest::newRow("missing input") << QStringList{"workbook", "--database", "db"} << "missing --input";
    QTest::newRow("option of the other subcommand") << workbook + QStringList{"--database", "db", "--server", "x"}
                                                    << "--server is not an option of velmora-sync workbook";
    QTest::newRow("password as an argument")
        << directory + QStringList{"--password", "secret"} << "--password is not accepted";
    QTest::newRow("no password source") << directory << "missing --password-file or --password-stdin";
    QTest::newRow("two password sources") << directory + QStringList{"--password-stdin", "--password-file", "f"}
                                          << "--password-file and --password-stdin exclude each other";
    QTest::newRow("malformed limit") << workbook + QStringList{"--database", "db", "--max-block", "ten"}
                                     << "--max-block takes a count, a share such as 10% or off, not \"ten\"";
    QTest::newRow("zero timeout") << workbook + QStringList{"--database", "db", "--timeout", "0"}
                                  << "--timeout takes seconds";
    QTest::newRow("flag with a value") << workbook + QStringList{"--database", "db", "--quiet=yes"}
                                       << "--quiet takes no value";
    QTest::newRow("given twice") << workbook + QStringList{"--database", "db", "--input", "x"}
                                 << "--input is given more than once";
}

void TestVelmoraSync::UsageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("CREDENTIALS_DIRECTORY"));
    const Finished finished = RunSync(arguments, {}, environment);
    QCOMPARE(finished.exitCode, 2);
    QCOMPARE(finished.out, QStringList());
    QCOMPARE(finished.err.size(), 2);
    QVERIFY2(finished.err.first().startsWith(ErrorPrefix + error), qPrintable(finished.err.first()));
    QCOMPARE(finished.err.last(), QStringLiteral("Try 'velmora-sync --help'."));
}

void TestVelmoraSync::HelpAndVersion()
{
    const Finished help = RunSync({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QCOMPARE(help.err, QStringList());
    // Asked for after a subcommand and with other options, it is the same help.
    const Finished subcommandHelp = RunSync({"workbook", "--database", "db", "--help"});
    QCOMPARE(subcommandHelp.exitCode, 0);
    QCOMPARE(subcommandHelp.out, help.out);
    const QString text = help.out.join(u'\n');
    for (const char* option :
         {"--server", "--base-dn", "--login", "--password-file", "--password-stdin", "--database", "--ca-file",
          "--input", "--dry-run", "--max-block", "--report", "--timeout", "--quiet", "--version", "--help"})
        QVERIFY2(text.contains(QLatin1String(option)), option);
    for (const char* status : {"  0  ", "  1  ", "  2  ", "  3  "})
        QVERIFY2(text.contains(QLatin1String(status)), status);

    const Finished version = RunSync({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QStringList{QStringLiteral("velmora-sync " VELMORA_PROJECT_VERSION)});
}

// The run is done and stays done; the exit status and the error line say
// that its report is missing.
void TestVelmoraSync::UnwritableReportFailsAfterTheRun()
{
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QString report = dir_->filePath(QStringLiteral("no-such-directory/report.json"));
    const Finished finished = RunSync(SourceArguments(QStringLiteral("staff.xlsx"))
                                      + QStringList{"--database", db.text, "--report", report, "--quiet"});
    QCOMPARE(finished.exitCode, 1);
    QCOMPARE(finished.err.size(), 1);
    QVERIFY2(finished.err.first().startsWith(ErrorPrefix + QStringLiteral("The report ") + report
                                             + QStringLiteral(" could not be written: ")),
             qPrintable(finished.err.first()));
    QVERIFY2(finished.err.first().endsWith(QStringLiteral(" (the run itself ended: ok)")),
             qPrintable(finished.err.first()));
    QVERIFY(Accounts(db).contains(QStringLiteral("bstone")));
}

void TestVelmoraSync::PasswordFileOthersMayReadIsRefused_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("modeText");
    QTest::newRow("0644") << 0644 << "0644";
    QTest::newRow("0640") << 0640 << "0640";
    QTest::newRow("0604") << 0604 << "0604";
    QTest::newRow("0620") << 0620 << "0620";
}

void TestVelmoraSync::PasswordFileOthersMayReadIsRefused()
{
    QFETCH(int, mode);
    QFETCH(QString, modeText);
    QVERIFY(::chmod(QFile::encodeName(passwordFile_).constData(), mode_t(mode)) == 0);
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    const Finished finished =
        RunSync(SourceArguments(Directory)
                + QStringList{"--password-file", passwordFile_, "--database", db.text, "--report", reportFile_});
    QCOMPARE(finished.exitCode, 1);
    QCOMPARE(finished.out, QStringList());
    QCOMPARE(finished.err.size(), 1);
    QVERIFY2(finished.err.first().startsWith(ErrorPrefix + QStringLiteral("The password file ") + passwordFile_
                                             + QStringLiteral(" may be read by other users (mode ") + modeText + u')'),
             qPrintable(finished.err.first()));
    QCOMPARE(Everything(db), before);
    const QJsonObject report = ReadReport(reportFile_);
    QCOMPARE(report.value("outcome").toString(), QStringLiteral("failed"));
    QCOMPARE(report.value("error").toString(), finished.err.first().mid(ErrorPrefix.size()));
    VerifyNoPassword(finished, SlapdTestServer::ReaderPassword());
}

void TestVelmoraSync::LinksNoGuiLibrary()
{
    const QString libraries = QString::fromLocal8Bit(RunToEnd(QStringLiteral("ldd"), {Program}));
    QVERIFY2(libraries.contains(QStringLiteral("libQt6Core.so")), qPrintable(libraries));
    for (const char* forbidden : {"libQt6Gui", "libQt6Widgets", "libQt6OpenGL", "libQt6DBus", "libX11", "libxcb"})
        QVERIFY2(!libraries.contains(QLatin1String(forbidden)), forbidden);
}

QTEST_GUILESS_MAIN(TestVelmoraSync)
#include "TestVelmoraSync.moc"
