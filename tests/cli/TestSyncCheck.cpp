// velmora-sync check as a process, against a real slapd and SQLite files
// made from the shipped schema: the line and the exit status of each step
// that fails, and a database that is exactly as it was after every check.

#include "SlapdTestServer.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <unistd.h>

namespace {

const QString Program = QStringLiteral(VELMORA_SYNC_PROGRAM);
const QString Fixtures = QStringLiteral(VELMORA_RUN_FIXTURES);
const QString BaseDn = QStringLiteral("DC=example,DC=test");
// An account no source holds: every run would block it.
const QString ActiveAccountNoSourceHolds = QStringLiteral(
    "INSERT INTO login_pas (\"Login\", password) VALUES ('gone', '1');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) "
    "VALUES ('ACTIVE', 'gone', 'OFFLINE', 'Gone Person', 'yes');\n");
constexpr uid_t Nobody = 65534;

struct Finished {
    int exitCode = -1;
    QString out;
    QString err;
};

// asNobody: the check runs as the user nobody (the test as root), as a
// unit's user that may read but not write the database would.
Finished RunSync(const QStringList& arguments, bool asNobody = false)
{
    QProcess process;
    if (asNobody) {
        process.setChildProcessModifier([] {
            if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0)
                _exit(99);
        });
    }
    process.start(Program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(120000))
        throw std::runtime_error("velmora-sync did not run");
    Finished finished;
    finished.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    finished.out = QString::fromUtf8(process.readAllStandardOutput());
    finished.err = QString::fromUtf8(process.readAllStandardError());
    return finished;
}

// A file's name and content for every file of the folder: a check that
// left a journal, a lock or a changed byte anywhere shows here.
QStringList FolderState(const QString& folder)
{
    QStringList state;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name))
        state << name + u' ' + QString::fromLatin1(FileBytes(QDir(folder).filePath(name)).toHex().left(64))
                     + QString::number(qHash(FileBytes(QDir(folder).filePath(name))));
    return state;
}

}  // namespace

class TestSyncCheck : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void FailingSteps_data();
    void FailingSteps();
    void PassingCheckShowsEveryStep_data();
    void PassingCheckShowsEveryStep();
    void CheckTakesNoWritingOption();

private:
    QStringList DirectoryArguments(const QString& server, const QString& passwordFile) const;
    SlapdTestServer slapd_;
    PostgresTestServer postgres_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString database_;
    QString passwordFile_;
};

void TestSyncCheck::initTestCase()
{
    slapd_.Start(SlapdTestServer::MembersLdifPath());
    postgres_.Start({QStringLiteral("fsync=off")});
    // A role that may read and write the accounts but not forget old runs.
    postgres_.CreateDatabase(QStringLiteral("clerks"));
    postgres_.Execute(QStringLiteral("clerks"),
                      QStringLiteral("CREATE ROLE clerk LOGIN PASSWORD 'clerk-pw';\n"
                                     "GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO clerk;\n"));
}

void TestSyncCheck::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Nobody reads the database, its folder and the password; writes none.
    QFile::setPermissions(dir_->path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    database_ = dir_->filePath(QStringLiteral("users.sqlite"));
    CreateSqliteUserDatabase(database_);
    ExecuteSqlite(database_, ActiveAccountNoSourceHolds);
    passwordFile_ = dir_->filePath(QStringLiteral("ldap-password"));
    QFile password(passwordFile_);
    QVERIFY(password.open(QIODevice::WriteOnly));
    password.write(SlapdTestServer::ReaderPassword().toUtf8() + "\n");
    password.close();
    password.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

QStringList TestSyncCheck::DirectoryArguments(const QString& server, const QString& passwordFile) const
{
    return {"check",           "directory",  "--server",   server,
            "--base-dn",       BaseDn,       "--login",    SlapdTestServer::ReaderDn(),
            "--password-file", passwordFile, "--database", database_,
            "--timeout",       "5"};
}

void TestSyncCheck::FailingSteps_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("line");  // the step's line begins so
    QTest::addColumn<QString>("saying");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("bad password") << "password"
                                  << "FAILED  source: "
                                  << "nvalid credentials" << 1;
    QTest::newRow("unreachable server") << "server"
                                        << "FAILED  source: "
                                        << "127.0.0.1" << 1;
    QTest::newRow("missing column") << "column"
                                    << "FAILED  database: "
                                    << "no column \"Email\"" << 1;
    QTest::newRow("read-only file") << "read-only"
                                    << "FAILED  database: "
                                    << "may not write the file" << 1;
    QTest::newRow("block guard") << "guard"
                                 << "FAILED  run: "
                                 << "MaxBlock" << 3;
    QTest::newRow("no database") << "no database"
                                 << "FAILED  database: "
                                 << "missing.sqlite" << 1;
    QTest::newRow("PostgreSQL role without DELETE on the journal") << "grants"
                                                                   << "FAILED  database: "
                                                                   << "clerk may not DELETE on velmora_runs" << 1;
}

void TestSyncCheck::FailingSteps()
{
    QFETCH(QString, failure);
    QFETCH(QString, line);
    QFETCH(QString, saying);
    QFETCH(int, exitCode);

    QStringList arguments = DirectoryArguments(slapd_.HostPort(), passwordFile_);
    bool asNobody = false;
    if (failure == QLatin1String("password")) {
        const QString wrong = dir_->filePath(QStringLiteral("wrong-password"));
        QFile file(wrong);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not the password\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        arguments = DirectoryArguments(slapd_.HostPort(), wrong);
    } else if (failure == QLatin1String("server")) {
        arguments = DirectoryArguments(QStringLiteral("127.0.0.1:%1").arg(FreeLoopbackPort()), passwordFile_);
    } else if (failure == QLatin1String("column")) {
        ExecuteSqlite(database_, QStringLiteral("ALTER TABLE users DROP COLUMN email;\n"));
    } else if (failure == QLatin1String("read-only")) {
        if (geteuid() != 0)
            QSKIP("the check must run as another user than the database's owner: run the test as root");
        asNobody = true;
        arguments = QStringList{"check", "workbook", "--input", Fixtures + "/staff.xlsx", "--database", database_};
    } else if (failure == QLatin1String("guard")) {
        arguments << "--max-block"
                  << "0";
    } else if (failure == QLatin1String("grants")) {
        const QString uri = QStringLiteral("postgresql://clerk:clerk-pw@127.0.0.1:%1/clerks").arg(postgres_.Port());
        arguments = QStringList{"check", "workbook", "--input", Fixtures + "/staff.xlsx", "--database", uri};
    } else if (failure == QLatin1String("no database")) {
        arguments = QStringList{"check",      "workbook",
                                "--input",    Fixtures + "/staff.xlsx",
                                "--database", dir_->filePath(QStringLiteral("missing.sqlite"))};
    }
    const QStringList before = FolderState(dir_->path());
    const QStringList dump = QuerySqliteDump(database_);

    const Finished check = RunSync(arguments, asNobody);
    QCOMPARE(check.exitCode, exitCode);
    const QStringList lines = check.out.split(u'\n');
    const auto failed =
        std::find_if(lines.begin(), lines.end(), [&](const QString& each) { return each.startsWith(line); });
    QVERIFY2(failed != lines.end(), qPrintable(check.out + check.err));
    QVERIFY2(failed->contains(saying), qPrintable(*failed));
    QVERIFY2((failed + 1)->startsWith(QStringLiteral("        what to do: ")), qPrintable(check.out));
    QCOMPARE(check.out.count(QStringLiteral("FAILED  ")), 1);
    QVERIFY2(!check.out.contains(SlapdTestServer::ReaderPassword()), qPrintable(check.out));
    QCOMPARE(QuerySqliteDump(database_), dump);
    QCOMPARE(FolderState(dir_->path()), before);
}

void TestSyncCheck::PassingCheckShowsEveryStep_data()
{
    QTest::addColumn<bool>("directory");
    QTest::newRow("directory") << true;
    QTest::newRow("workbook") << false;
}

void TestSyncCheck::PassingCheckShowsEveryStep()
{
    QFETCH(bool, directory);
    QStringList arguments =
        directory ? DirectoryArguments(slapd_.HostPort(), passwordFile_)
                  : QStringList{"check", "workbook", "--input", Fixtures + "/staff.xlsx", "--database", database_};
    const QStringList before = FolderState(dir_->path());
    const Finished check = RunSync(arguments + QStringList{"--json"});
    QVERIFY2(check.exitCode == 0, qPrintable(check.out + check.err));
    const QJsonObject root = QJsonDocument::fromJson(check.out.toUtf8()).object();
    const QJsonArray steps = root.value(u"steps").toArray();
    QStringList names;
    for (const QJsonValue step : steps) {
        names << step.toObject().value(u"step").toString();
        QCOMPARE(step.toObject().value(u"outcome").toString(), QStringLiteral("ok"));
    }
    QCOMPARE(names, (QStringList{"settings", "source", "people", "database", "run"}));
    QVERIFY2(steps[3].toObject().value(u"text").toString().contains(QStringLiteral("SQLite")), qPrintable(check.out));
    QVERIFY2(steps[4].toObject().value(u"text").toString().contains(QStringLiteral("newly block 1")),
             qPrintable(check.out));
    if (directory) {
        // The test server's schema is Active Directory's shape: the ad kind.
        const QString source = steps[1].toObject().value(u"text").toString();
        QVERIFY2(source.contains(QStringLiteral("bound as ")) && source.endsWith(QStringLiteral("directory kind ad")),
                 qPrintable(source));
    }
    const QJsonArray samples = root.value(u"samples").toArray();
    QCOMPARE(samples.size(), 5);
    for (const QJsonValue sample : samples) {
        QVERIFY(!sample.toObject().value(u"login").toString().isEmpty());
        const QString state = sample.toObject().value(u"state").toString();
        QVERIFY2(state == QLatin1String("ACTIVE") || state == QLatin1String("BLOCKED"), qPrintable(state));
        QVERIFY(!sample.toObject().contains(QStringLiteral("password")));
    }
    QCOMPARE(FolderState(dir_->path()), before);
    QVERIFY(QuerySqliteRows(database_, QStringLiteral("SELECT count(*) FROM velmora_runs")) == QStringList{"0"});
}

void TestSyncCheck::CheckTakesNoWritingOption()
{
    for (const char* option : {"--report", "--metrics-directory"}) {
        const Finished check = RunSync({"check", "workbook", "--input", Fixtures + "/staff.xlsx", "--database",
                                        database_, QLatin1String(option), dir_->filePath(QStringLiteral("x"))});
        QCOMPARE(check.exitCode, 2);
        QVERIFY2(check.err.contains(QLatin1String(option)), qPrintable(check.err));
    }
}

QTEST_GUILESS_MAIN(TestSyncCheck)
#include "TestSyncCheck.moc"
