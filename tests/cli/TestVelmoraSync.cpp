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
#include <QElapsedTimer>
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
#include <QScopeGuard>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// The process environment, which RunOnTerminal passes unchanged to posix_spawn.
extern char** environ;

namespace {

// Every run starts this binary, whose path the build provides.
const QString Program = QStringLiteral(VELMORA_SYNC_PROGRAM);
// Used both as the subcommand and as the marker for a directory source in data rows. Any other
// source value is the file name of a workbook fixture.
const QString Directory = QStringLiteral("directory");
// The base DN used by the test slapd's tree and by the scripted peers.
const QString BaseDn = QStringLiteral("DC=example,DC=test");
const QString WindowVersionCaption = VersionCaption();  // on the directory window's Label1
// Every line the command writes to stderr starts with this.
const QString ErrorPrefix = QStringLiteral("velmora-sync: ");
// Added after a failure's message, unless the message already says that nothing was changed.
const QString NotChanged = QStringLiteral("The user database was not changed.");

// Before each run: one account the tools may update, one they may not.
const QString Seed = QStringLiteral(
    "INSERT INTO login_pas (\"Login\", password) VALUES ('gone', '1');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) "
    "VALUES ('ACTIVE', 'gone', 'OFFLINE', 'Gone Person', 'yes');\n"
    "INSERT INTO login_pas (\"Login\", password) VALUES ('fixed', '2');\n"
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) "
    "VALUES ('ACTIVE', 'fixed', 'OFFLINE', 'Fixed Person', 'no');\n");

// The path of a fixture file shipped with the tests.
QString Fixture(const QString& name)
{
    return QStringLiteral(VELMORA_RUN_FIXTURES "/") + name;
}

// Both panes of a window in one list, in the order written, prefixed as the
// command prints them.
class PrefixedPane : public LogPane {
public:
    // Holds a reference to the list, so the list must outlive the pane. When two panes share one
    // list, their lines stay in the order they were written.
    PrefixedPane(QStringList& lines, const QString& prefix)
        : lines_(lines),
          prefix_(prefix)
    {
    }
    // Each line is stored with the pane's prefix, the same one the command puts before that line
    // on stdout.
    void AppendLine(const QString& line) override { lines_ << prefix_ + line; }

private:
    QStringList& lines_;
    QString prefix_;
};

// What the window would show for one run.
struct WindowRun {
    // Both panes' lines, with prefixes, in the order they were written.
    QStringList lines;
    qsizetype linesBeforeApplying = -1;  // -1: the run never began to apply
    // Texts of any message boxes the run showed. When no exception was thrown, they become the
    // error.
    CapturingMessages messages;
    // The run's counts, outcome and refusal text.
    RunResult result;
    QString error;  // the error box's text; empty when none
};

// One finished velmora-sync.
struct Finished {
    // -1 when the process did not exit normally.
    int exitCode = -1;
    // stdout and stderr split into lines, with blank lines dropped.
    QStringList out;
    QStringList err;
    QByteArray everything;   // stdout and stderr
    QByteArray commandLine;  // /proc/<pid>/cmdline while it ran
};

// Splits UTF-8 output into lines. SkipEmptyParts drops the empty piece after the last line end, so
// "a\nb\n" gives two lines.
QStringList Lines(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).split(u'\n', Qt::SkipEmptyParts);
}

// Runs a program with the given environment and stdin bytes; by default the program is
// velmora-sync, but sh or unshare can wrap it. whileRunning is called once, after stdin is closed,
// while the child may still be running, so tests can stop servers or release locks mid-run.
Finished RunSync(const QStringList& arguments, const QByteArray& input = {},
                 const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                 const QString& program = Program, const std::function<void()>& whileRunning = {})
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
    // Waits at most two seconds and ignores the result. A child that ended early is accepted and
    // leaves commandLine empty.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
            finished.commandLine = commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll() : QByteArray();
            // Once the child's name shows in cmdline, it is running its new image and the
            // arguments there are the ones to check.
            return finished.commandLine.contains(programName) || process.state() != QProcess::Running;
        },
        2000));
    // Closing stdin after writing the bytes gives the command end of file, so --password-stdin
    // reads one line and does not wait for more.
    process.write(input);
    process.closeWriteChannel();
    if (whileRunning)
        whileRunning();
    // A short run may have ended while its command line was read.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(120000)) {
        // After 120 seconds the child is killed and reaped before the throw, so no process
        // outlives the test.
        process.kill();
        process.waitForFinished();
        throw std::runtime_error("velmora-sync did not end");
    }
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    // A crash or a kill gives -1.
    finished.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    finished.out = Lines(out);
    finished.err = Lines(err);
    // Kept as bytes for searching, since secrets must not appear anywhere in either channel.
    finished.everything = out + err;
    return finished;
}

// velmora-sync with standard output and standard error on one terminal, as a
// person starts it: the bytes the terminal received, as written.
struct TerminalRun {
    // -1 when the child did not exit normally.
    int exitCode = -1;
    // Every byte the terminal received, escape sequences included.
    QByteArray screen;
    // Time from spawn to reaping, used to limit how often progress may be redrawn.
    qint64 milliseconds = 0;
};

// Nothing where the machine offers no pseudo-terminal.
std::optional<TerminalRun> RunOnTerminal(const QStringList& arguments)
{
    // The test keeps the master side. The terminal side becomes the child's stdout and stderr.
    int master = -1;
    int terminal = -1;
    termios raw{};
    ::cfmakeraw(&raw);  // no newline translation: the bytes as the program wrote them
    // A raw terminal does not turn "\n" into "\r\n", so the captured bytes can be compared with
    // piped output.
    if (::openpty(&master, &terminal, nullptr, &raw, nullptr) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null, so the child has no terminal input to wait on.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, terminal, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, terminal, STDERR_FILENO);
    // The child has no use for the master side.
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<QByteArray> texts{Program.toLocal8Bit()};
    for (const QString& argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    // argv points into the buffers of texts. texts is complete before argv is built, so those
    // buffers no longer move.
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path and does not search PATH.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(terminal);
    if (spawned != 0) {
        ::close(master);
        throw std::runtime_error("cannot start velmora-sync");
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    TerminalRun run;
    const auto drain = [&] {
        char buffer[65536];
        ssize_t got = 0;
        // Reads until read returns 0 or -1; -1 is also what it returns once nothing is buffered.
        while ((got = ::read(master, buffer, sizeof buffer)) > 0)
            run.screen.append(buffer, got);
    };
    int status = 0;
    // Checks for exit every 10 ms and drains each time, so the terminal's buffer cannot fill up
    // and stall the child's writes.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        drain();
        if (clock.elapsed() > 120000)
            ::kill(pid, SIGKILL);
        QTest::qSleep(10);
    }
    // Bytes written just before the exit are read after it.
    drain();
    ::close(master);
    run.milliseconds = clock.elapsed();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The window's error text as the command's one line, without what it adds.
QString OneLine(const QString& text)
{
    // Turns a message of several lines into one line with single spaces: "A\n\nB" becomes "A B".
    return text.split(u'\n', Qt::SkipEmptyParts).join(u' ');
}

QJsonObject ReadReport(const QString& path)
{
    // A missing or unreadable report gives an empty object, whose values compare unequal to any
    // expected value.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject CountsOf(const RunCounts& counts)
{
    // Numbers are stored as double, as QJsonDocument reads them, so this object compares equal to
    // the report's counts. It includes unchanged, even though the summary line leaves it out.
    return QJsonObject{{"created", double(counts.Created)},
                       {"updated", double(counts.Updated)},
                       {"reactivated", double(counts.Reactivated)},
                       {"unchanged", double(counts.Unchanged)},
                       {"newlyBlocked", double(counts.NewlyBlocked)},
                       {"skipped", double(counts.Skipped)},
                       {"departmentsCreated", double(counts.DepartmentsCreated)}};
}

// The command's last line on stdout after a run or a dry run.
QString SummaryOf(const RunCounts& counts)
{
    // The summary has no unchanged count. The arg calls fill %1 to %6 in order.
    return QStringLiteral(
               "Summary: created %1, updated %2, reactivated %3, newly blocked %4, skipped %5, "
               "departments created %6")
        .arg(counts.Created)
        .arg(counts.Updated)
        .arg(counts.Reactivated)
        .arg(counts.NewlyBlocked)
        .arg(counts.Skipped)
        .arg(counts.DepartmentsCreated);
}

// Notes how many lines the window's panes held when its run began to
// apply: the lines after it claim changes.
class ApplyingMark : public RunProgress {
public:
    // Holds a reference, so the WindowRun must outlive the mark.
    explicit ApplyingMark(WindowRun& window)
        : window_(window)
    {
    }
    // Records how many lines the window held when applying began, and returns true so the run
    // continues.
    bool BeginApplying(qsizetype) override
    {
        window_.linesBeforeApplying = window_.lines.size();
        return true;
    }

private:
    WindowRun& window_;
};

// An open write transaction of another program on a user database (one
// account changed, not committed) until Release.
class OtherWriter {
public:
    // On SQLite, BEGIN IMMEDIATE takes the write lock at once. On PostgreSQL, the UPDATE locks the
    // 'gone' row. Any step that fails throws.
    explicit OtherWriter(QSqlDatabase db)
        : db_(std::move(db)),
          name_(db_.connectionName())
    {
        QSqlQuery query(db_);
        if (!db_.open() || !query.exec(db_.driverName() == "QSQLITE" ? "BEGIN IMMEDIATE" : "BEGIN")
            || !query.exec("UPDATE users SET \"Description\" = 'edited elsewhere' WHERE \"Login\" = 'gone'"))
            throw std::runtime_error("cannot hold the database");
    }
    // The lock is released on destruction too, so a failed check still frees it.
    ~OtherWriter() { Release(); }
    // A second call does nothing, because the first call clears name_.
    void Release()
    {
        if (name_.isEmpty())
            return;
        // The transaction is rolled back, so the edit never lands.
        QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
        db_.close();
        // The handle is dropped before removeDatabase, which expects no copy of the connection to
        // still be in use.
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        name_.clear();
    }

private:
    QSqlDatabase db_;
    QString name_;
};

// Writes the file, truncating any old content, throws when not every byte was written, and sets
// the permissions afterwards.
void WriteFile(const QString& path, const QByteArray& data, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        throw std::runtime_error("cannot write a test file");
    file.close();
    QFile::setPermissions(path, permissions);
}

// Mode 0600. The command refuses a password file that others may read or write.
constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

}  // namespace

// Runs velmora-sync as a child process on SQLite files and PostgreSQL databases. Where possible,
// it compares the result with the same run done in process through DirectoryImportRun or
// SpreadsheetImportRun on a twin database.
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
    void ProgressOnATerminalOnly();
    void StopSignalCancelsWhileReading_data();
    void StopSignalCancelsWhileReading();
    void GuardRefusesOverTheLimit_data();
    void GuardRefusesOverTheLimit();
    void ConfiguredLimitAndStartUpErrors_data();
    void ConfiguredLimitAndStartUpErrors();
    void ConfiguredAuthDecidesWhatTheBindNeeds_data();
    void ConfiguredAuthDecidesWhatTheBindNeeds();
    void DirectoryOptionsReachTheRun_data();
    void DirectoryOptionsReachTheRun();
    void SearchReferencesAreCounted();
    void UsageErrors_data();
    void UsageErrors();
    void HelpAndVersion();
    void ExitStatusSaysWhatChanged_data();
    void ExitStatusSaysWhatChanged();
    void OneErrorLineWhenTheServerGoesAway();
    void PasswordFileOthersMayReadIsRefused_data();
    void PasswordFileOthersMayReadIsRefused();
    void DatabaseUriSecretsNeverShown_data();
    void DatabaseUriSecretsNeverShown();
    void LinksNoGuiLibrary();

private:
    // A user database of the test: a SQLite file or a database of the test's
    // PostgreSQL server, seeded with Seed.
    struct Database {
        QString text;  // what --database takes
        QString path;  // SQLite only
        QString name;  // PostgreSQL only
    };
    // Makes a fresh, seeded database: SQLite for "sqlite", PostgreSQL for any other value.
    Database NewDatabase(const QString& kind);
    void Execute(const Database& db, const QString& statements);
    // Returns rows as strings, with columns joined by '|' and NULL written as "<null>".
    QStringList Rows(const Database& db, const QString& sql);
    // Everything of the accounts but the new accounts' random passwords.
    QStringList Accounts(const Database& db);
    // Everything, the passwords too: equal means nothing changed.
    QStringList Everything(const Database& db);

    // The command line of a run from source (Directory or a workbook).
    QStringList SourceArguments(const QString& source, const QString& server = {});
    // Performs the same run in process, as the window does, on the given database.
    WindowRun RunAsWindow(const QString& source, const Database& db, RunOptions options, const QString& server = {},
                          const QString& password = {}, int timeoutMs = 0);
    // Checks the logged ldapsearch line by actually running it.
    void VerifySearchLine(const QString& line, const QStringList& window);
    // Returns the unshare arguments that give the command a private velmora.ini.
    std::optional<QStringList> WithSettings(const QByteArray& ini, const QProcessEnvironment& environment);
    // The path of unshare, or empty where it is not installed.
    static QString Unshare();
    // Fails if the password appears in the output, on the command line or in the report.
    void VerifyNoPassword(const Finished& finished, const QString& password);
    // A connection of the test's own to a user database.
    QSqlDatabase Connect(const Database& db);

    // One slapd and one PostgreSQL server serve the whole test case. Each test makes its own
    // databases on the PostgreSQL server.
    SlapdTestServer slapd_;
    PostgresTestServer postgres_;
    // init recreates this for each test and each data row, so the previous directory and its files
    // are removed.
    std::unique_ptr<QTemporaryDir> dir_;
    // init writes the reader's password here. Some tests overwrite it with other bytes or change
    // its mode.
    QString passwordFile_;
    QString reportFile_;
};

void TestVelmoraSync::initTestCase()
{
    SlapdTestServer::Settings settings;
    settings.sizeLimit = 3;  // below the group's size: the search must page
    slapd_.Start(SlapdTestServer::MembersLdifPath(), settings);
    // fsync is off to speed the server up, since the test databases never need to survive a crash.
    postgres_.Start({QStringLiteral("fsync=off")});
}

void TestVelmoraSync::init()
{
    // QtTest calls init before every test function and every data row, so each one gets a new
    // directory.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    passwordFile_ = dir_->filePath(QStringLiteral("ldap-password"));
    // The password file, mode 0600, ends with a line end that the command must strip.
    WriteFile(passwordFile_, SlapdTestServer::ReaderPassword().toUtf8() + "\n", OwnerOnly);
    reportFile_ = dir_->filePath(QStringLiteral("report.json"));
}

void TestVelmoraSync::cleanup()
{
    // PrintsTheWindowsLines changes the default locale for the in-process run. Each test ends with
    // the system locale restored.
    QLocale::setDefault(QLocale::system());
}

TestVelmoraSync::Database TestVelmoraSync::NewDatabase(const QString& kind)
{
    Database db;
    if (kind == QLatin1String("sqlite")) {
        // A random name per database keeps a test's database and its twin apart.
        db.path = dir_->filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".sqlite"));
        CreateSqliteUserDatabase(db.path);
        db.text = db.path;
    } else {
        // The database name starts with a letter and contains only hex digits after the prefix.
        db.name = QStringLiteral("users_") + QUuid::createUuid().toString(QUuid::Id128);
        postgres_.CreateDatabase(db.name);
        // --database takes the server's URI for this database.
        db.text = postgres_.Uri(db.name);
    }
    Execute(db, Seed);
    return db;
}

void TestVelmoraSync::Execute(const Database& db, const QString& statements)
{
    // A non-empty path marks a SQLite database.
    if (!db.path.isEmpty())
        ExecuteSqlite(db.path, statements);
    else
        postgres_.Execute(db.name, statements);
}

QStringList TestVelmoraSync::Rows(const Database& db, const QString& sql)
{
    if (!db.path.isEmpty())
        return QuerySqliteRows(db.path, sql);
    // For PostgreSQL, each call opens its own connection under a random name.
    QStringList rows;
    const QString connection = QUuid::createUuid().toString();
    {
        QSqlDatabase pg = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        pg.setHostName(QStringLiteral("127.0.0.1"));
        pg.setPort(postgres_.Port());
        pg.setUserName(postgres_.User());
        pg.setPassword(postgres_.Password());
        pg.setDatabaseName(db.name);
        // Failures throw with the driver's text, so the test fails with that message.
        if (!pg.open())
            throw std::runtime_error(pg.lastError().text().toStdString());
        QSqlQuery query(pg);
        if (!query.exec(sql))
            throw std::runtime_error(query.lastError().text().toStdString());
        while (query.next()) {
            QStringList columns;
            // Each row is its column values joined by '|', e.g. "BLOCKED|gone|OFFLINE|Gone
            // Person|<null>|…|yes|<null>".
            for (int i = 0; i < query.record().count(); ++i)
                columns << (query.isNull(i) ? QStringLiteral("<null>") : query.value(i).toString());
            rows << columns.join(u'|');
        }
    }
    // After the inner scope the handle is gone, so the connection can be removed.
    QSqlDatabase::removeDatabase(connection);
    return rows;
}

QStringList TestVelmoraSync::Accounts(const Database& db)
{
    // Concatenates three queries: users by login, departments, and login_pas logins without
    // passwords. Runs that create accounts with random passwords can therefore still compare
    // equal.
    return Rows(db, QStringLiteral("SELECT account_state, \"Login\", state, \"FullName\", \"Department\", "
                                   "\"Telephone\", \"Email\", \"JobTitle\", \"Birth\", can_update, \"Description\" "
                                   "FROM users ORDER BY \"Login\""))
           + Rows(db, QStringLiteral("SELECT \"Department\" FROM \"Departments\" ORDER BY \"Department\""))
           + Rows(db, QStringLiteral("SELECT \"Login\" FROM login_pas ORDER BY \"Login\""));
}

QStringList TestVelmoraSync::Everything(const Database& db)
{
    // A SQLite dump covers every table including passwords. For PostgreSQL, the passwords are
    // added to Accounts.
    if (!db.path.isEmpty())
        return QuerySqliteDump(db.path);
    return Accounts(db) + Rows(db, QStringLiteral("SELECT \"Login\", password FROM login_pas ORDER BY \"Login\""));
}

QStringList TestVelmoraSync::SourceArguments(const QString& source, const QString& server)
{
    // Workbook sources ignore server. The result has no password or database options; callers add
    // those.
    if (source != Directory)
        return {QStringLiteral("workbook"), QStringLiteral("--input"), Fixture(source)};
    // Without a server, this uses the test slapd and its reader DN. With a server, it uses a
    // scripted peer and its login.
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
    // Both panes write into window.lines with the prefixes the command uses, so the two lists
    // compare directly.
    WindowRun window;
    PrefixedPane memo1(window.lines, QStringLiteral("Processing: "));
    PrefixedPane memo2(window.lines, QStringLiteral("New: "));
    ApplyingMark mark(window);
    // ApplyingMark is used only when the caller supplied no progress object of its own.
    if (!options.Progress)
        options.Progress = &mark;
    try {
        if (source == Directory) {
            DirectoryImportRun run(memo1, memo2, window.messages, options);
            // FailuresChangeNothing passes 800 ms here, matching the --timeout 0.8 that its
            // silent-server row gives the command.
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
    // A run that only showed message boxes also counts as failed, with their texts joined by line
    // ends.
    if (window.error.isEmpty() && !window.messages.texts.isEmpty())
        window.error = window.messages.texts.join(u'\n');
    return window;
}

// The logged search is a command line that finds, pasted into a shell, the
// entries the run found.
void TestVelmoraSync::VerifySearchLine(const QString& line, const QStringList& window)
{
    // The line must target the test slapd's port, and the -D that follows gives the bind DN.
    QVERIFY2(line.startsWith(QStringLiteral("ldapsearch -x -H ldap://127.0.0.1:%1 -D ").arg(slapd_.Port())),
             qPrintable(line));
    // Checks for simple authentication with a password prompt, a subtree search, alias
    // dereferencing, paged results of 500, and the requested attributes.
    for (const char* word :
         {" -W ", " -b ", " -s sub ", " -a always ", " -E pr=500/noprompt ", " sAMAccountName ", " otherTelephone"})
        QVERIFY2(line.contains(QLatin1String(word)), qPrintable(line));
    // -y takes the whole file as the password, so this copy has no line end.
    const QString bare = dir_->filePath(QStringLiteral("bare-password"));
    WriteFile(bare, SlapdTestServer::ReaderPassword().toUtf8(), OwnerOnly);
    QString pasted = line;
    // Replacing the -W prompt with -y lets the pasted command run without a terminal.
    pasted.replace(QStringLiteral(" -W "), QStringLiteral(" -y '%1' ").arg(bare));
    const QStringList entries = QString::fromUtf8(RunToEnd(QStringLiteral("sh"), {QStringLiteral("-c"), pasted}))
                                    .split(u'\n')
                                    .filter(QRegularExpression(QStringLiteral("^dn::? ")));
    static const QRegularExpression found(QStringLiteral("Search OK\\. Found:(\\d+) "));
    const QStringList foundLines = window.filter(found);
    QCOMPARE(foundLines.size(), 1);
    // The window logged exactly one "Search OK. Found:N" line, and ldapsearch must find N entries
    // too.
    QCOMPARE(entries.size(), found.match(foundLines.first()).captured(1).toInt());
}

void TestVelmoraSync::VerifyNoPassword(const Finished& finished, const QString& password)
{
    QFile report(reportFile_);
    // A missing report counts as empty.
    const QByteArray reportText = report.open(QIODevice::ReadOnly) ? report.readAll() : QByteArray();
    for (const QByteArray* text : {&finished.everything, &finished.commandLine, &reportText})
        QVERIFY(!text->contains(password.toUtf8()));
}

void TestVelmoraSync::DatabaseUriSecretsNeverShown_data()
{
    QTest::addColumn<QString>("key");  // as typed after '?'
    // Each row is one key spelling that may hold a password; one of them ends in an encoded
    // character.
    for (const char* key : {"pasword", "pwd", "pass", "passwd", "password%3D"})
        QTest::newRow(key) << QString::fromLatin1(key);
}

// A setting after '?' that may hold a password is shown by name only, on
// standard error and in the report, whatever its key is called.
void TestVelmoraSync::DatabaseUriSecretsNeverShown()
{
    QFETCH(QString, key);
    const QString secret = QStringLiteral("S3cret-in-the-uri");
    // Nothing listens on the free loopback port, so the run fails while connecting and reports the
    // URI.
    const QString database =
        QStringLiteral("postgresql://velmora@127.0.0.1:%1/usersdb?%2=%3").arg(FreeLoopbackPort()).arg(key, secret);
    const Finished finished =
        RunSync(SourceArguments(QStringLiteral("same-staff.xlsx"))
                + QStringList{QStringLiteral("--database"), database, QStringLiteral("--report"), reportFile_});
    QCOMPARE(finished.exitCode, 1);
    QVERIFY(!finished.err.isEmpty());
    // The last stderr line shows the key followed by "=****".
    QVERIFY2(finished.err.last().contains(key + QStringLiteral("=****")), qPrintable(finished.err.last()));
    QCOMPARE(ReadReport(reportFile_).value("outcome").toString(), QStringLiteral("failed"));
    QFile report(reportFile_);
    QVERIFY(report.open(QIODevice::ReadOnly));
    // Neither the report nor any output contains the secret.
    QVERIFY(!report.readAll().contains(secret.toUtf8()));
    QVERIFY(!finished.everything.contains(secret.toUtf8()));
}

void TestVelmoraSync::PrintsTheWindowsLines_data()
{
    // The rows mix both sources, both database kinds, the three ways of passing the LDAP password,
    // dry run, quiet mode, a German locale, and the xlsx, xls and ods formats.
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
    // The in-process run gets its own database built from the same seed, so the two runs can be
    // compared.
    const Database twin = NewDatabase(database);
    // A snapshot before the command, to tell whether it changed the database.
    const QStringList before = Everything(db);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), locale);
    QStringList arguments = SourceArguments(source);
    QByteArray input;
    if (passwordFrom == QLatin1String("file")) {
        arguments << QStringLiteral("--password-file") << passwordFile_;
    } else if (passwordFrom == QLatin1String("stdin")) {
        arguments << QStringLiteral("--password-stdin");
        // The line ends in "\r\n". The command must strip both characters for the bind to succeed.
        input = SlapdTestServer::ReaderPassword().toUtf8() + "\r\n";
    } else if (passwordFrom == QLatin1String("credentials")) {
        QDir(dir_->path()).mkdir(QStringLiteral("credentials"));
        // systemd's credential: a file named velmora-ldap-password in $CREDENTIALS_DIRECTORY.
        QFile::copy(passwordFile_, dir_->filePath(QStringLiteral("credentials/velmora-ldap-password")));
        environment.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), dir_->filePath(QStringLiteral("credentials")));
    }
    arguments << QStringLiteral("--database") << db.text << QStringLiteral("--report") << reportFile_;
    if (dryRun)
        arguments << QStringLiteral("--dry-run");
    if (quiet)
        arguments << QStringLiteral("--quiet");
    // Allows one second of slack before the report's start time.
    const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Finished finished = RunSync(arguments, input, environment);

    // The in-process run uses the same locale as the command, so both format their lines alike.
    // cleanup restores the default afterwards.
    QLocale::setDefault(QLocale(locale));
    RunOptions options;
    options.Preview = dryRun;
    const WindowRun window = RunAsWindow(source, twin, options);
    QVERIFY2(window.error.isEmpty(), qPrintable(window.error));

    QVERIFY2(finished.exitCode == 0, qPrintable(finished.err.join(u'\n')));
    // The panes' lines, then one summary line.
    QCOMPARE(finished.out, quiet ? QStringList() : window.lines + QStringList{SummaryOf(window.result.Counts)});
    if (source == Directory && !quiet) {
        // Plain LDAP: the one notice that the password went without TLS,
        // then the kind of directory (the AD-shaped test slapd is ad) and the search.
        QCOMPARE(finished.err.size(), 3);
        QCOMPARE(finished.err[1], ErrorPrefix + QStringLiteral("directory kind: ad"));
        QVERIFY2(finished.err.first().startsWith(ErrorPrefix + QStringLiteral("The password went to ldap://127.0.0.1:"))
                     && finished.err.first().contains(QStringLiteral("over a connection without TLS")),
                 qPrintable(finished.err.first()));
        // The last stderr line is the search written as an ldapsearch command, checked here by
        // running it.
        VerifySearchLine(finished.err.last(), window.lines);
    } else {
        QCOMPARE(finished.err, QStringList());
    }
    // The database is unchanged exactly when the run was a dry run.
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
    // Of the two seeded accounts, only 'gone' is newly blocked.
    QCOMPARE(report.value("newlyBlockedLogins").toArray(), QJsonArray{QStringLiteral("gone")});
    if (source == Directory)
        QCOMPARE(report.value("directoryKind").toString(), QStringLiteral("ad"));
    QVERIFY(report.value("error").isNull());
    // The report's timestamps are ISO 8601 in UTC, ending in Z. They must fall between the moment
    // the test started the command and the check.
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
    QTest::addColumn<QString>("refusedFrom");  // the database refuses new logins from this count on; empty: none
    QTest::addColumn<QString>("reason");       // a part of the error text

    const QString reader = SlapdTestServer::ReaderPassword();
    // A wrong password containing non-ASCII letters; the error names the bind DN.
    QTest::newRow("wrong password") << Directory << ""
                                    << "wrong-Пароль" << QStringList() << false << ""
                                    << "refused the bind as \"" + SlapdTestServer::ReaderDn() + "\"";
    // The window's box masks the password wherever it shows up: here in the
    // server's own words.
    QTest::newRow("password within the error text") << Directory << ""
                                                    << "credentials" << QStringList() << false << ""
                                                    << "Invalid credentials";
    QTest::newRow("closed port") << Directory << "closed" << reader << QStringList() << false << ""
                                 << "Cannot connect to the directory server";
    // A peer that never answers the search. The command gets --timeout 0.8 and the window run gets
    // 800 ms.
    QTest::newRow("silent server, short timeout")
        << Directory << "silent-search" << ScriptedPeer::Password() << QStringList{"--timeout", "0.8"} << false << ""
        << "did not answer within 0.8 seconds";
    // The database path is replaced by one that does not exist.
    QTest::newRow("database not found") << Directory << "" << reader << QStringList() << true << ""
                                        << "Not found DataBase. Please select DataBase.";
    QTest::newRow("workbook not found") << "no-such-staff.xlsx"
                                        << ""
                                        << "" << QStringList() << false << ""
                                        << "Not found Input. Please select Input.";
    // An ods workbook with a cell that cannot be read; the message names cell F5.
    QTest::newRow("unreadable cell") << "error-cell.ods"
                                     << ""
                                     << "" << QStringList() << false << ""
                                     << "F5";
    // A trigger limit of 0 refuses the first insert into login_pas, because the row count is never
    // below 0.
    QTest::newRow("database refuses a statement") << "same-staff.xlsx"
                                                  << ""
                                                  << "" << QStringList() << false << "0"
                                                  << "refused by the database";
    // Two new logins go in before the third is refused: the command prints
    // none of their lines, as none of them stayed.
    QTest::newRow("database refuses the third new login") << "same-staff.xlsx"
                                                          << ""
                                                          << "" << QStringList() << false << "4"
                                                          << "refused by the database";
}

void TestVelmoraSync::FailuresChangeNothing()
{
    QFETCH(QString, source);
    QFETCH(QString, server);
    QFETCH(QString, password);
    QFETCH(QStringList, options);
    QFETCH(bool, missingDatabase);
    QFETCH(QString, refusedFrom);
    QFETCH(QString, reason);

    Database db = NewDatabase(QStringLiteral("sqlite"));
    Database twin = NewDatabase(QStringLiteral("sqlite"));
    // Both runs get the same missing path. The end of the test checks that neither run created it.
    if (missingDatabase) {
        db.text = dir_->filePath(QStringLiteral("missing.sqlite"));
        twin.text = db.text;
    }
    if (!refusedFrom.isEmpty()) {
        // The trigger raises its message once login_pas holds refusedFrom rows; it is added to
        // both databases.
        for (const Database* each : {&db, &twin})
            ExecuteSqlite(each->path, QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON login_pas "
                                                     "WHEN (SELECT count(*) FROM login_pas) >= %1 BEGIN "
                                                     "SELECT RAISE(ABORT, 'refused by the database'); END;")
                                          .arg(refusedFrom));
    }
    const QStringList before = Everything(db);

    // Each run gets a peer of its own; a closed port stays closed for both.
    ScriptedPeer cliPeer;
    ScriptedPeer windowPeer;
    QString cliServer;
    QString windowServer;
    if (server == QLatin1String("closed")) {
        // One free port serves both runs, so both meet a closed port.
        cliServer = windowServer = QStringLiteral("127.0.0.1:%1").arg(FreeLoopbackPort());
    } else if (!server.isEmpty()) {
        cliPeer.Start(server);
        windowPeer.Start(server);
        cliServer = cliPeer.Server();
        windowServer = windowPeer.Server();
    }
    // The row's password goes into the file. Workbook rows leave it empty and never pass the file.
    WriteFile(passwordFile_, password.toUtf8() + "\n", OwnerOnly);
    QStringList arguments = SourceArguments(source, cliServer);
    if (source == Directory)
        arguments << QStringLiteral("--password-file") << passwordFile_;
    arguments << QStringList{"--database", db.text, "--report", reportFile_} << options;
    const Finished finished = RunSync(arguments);
    // The window run uses the twin database and an 800 ms network timeout.
    const WindowRun window = RunAsWindow(source, twin, {}, windowServer, password, 800);

    // The window's error must contain the row's reason.
    QVERIFY2(window.error.contains(reason), qPrintable(window.error));
    QCOMPARE(finished.exitCode, 1);
    // What the window showed up to its apply, then only that it was undone.
    QStringList printed = window.lines;
    // If the window began to apply, it ended with the undone line. The command prints the lines
    // from before applying, then only that final line.
    if (window.linesBeforeApplying >= 0) {
        QCOMPARE(window.lines.last(), QStringLiteral("Processing: ----- Run undone: nothing was changed -----"));
        // The third new login is refused only after earlier ones were written, so at least three
        // lines follow the mark in the window.
        if (refusedFrom == QLatin1String("4"))
            QVERIFY(window.lines.size() > window.linesBeforeApplying + 2);
        // For example, ten lines before applying give those ten lines, then the undone line.
        printed = window.lines.mid(0, window.linesBeforeApplying) + QStringList{window.lines.last()};
    }
    QCOMPARE(finished.out, printed);
    QVERIFY(!finished.err.isEmpty());
    const QString line = finished.err.last();
    // The text of the window's box but for what differs between the two
    // runs: the peer's port and the twin database's name.
    QString shown = OneLine(window.error);
    // The command masks the password in its error, so the window's text is masked the same way
    // before the comparison.
    if (!password.isEmpty())
        shown.replace(password, QStringLiteral("****"));
    shown.replace(twin.text, db.text);
    if (!windowServer.isEmpty())
        shown.replace(windowServer, cliServer);
    QVERIFY2(line.startsWith(ErrorPrefix + shown), qPrintable(line));
    // A message that already says nothing was changed is printed as it is. Any other message gets
    // NotChanged appended after a space.
    if (window.error.contains(QStringLiteral("nothing was changed"), Qt::CaseInsensitive))
        QCOMPARE(line, ErrorPrefix + shown);
    else
        QVERIFY2(line.endsWith(u' ' + NotChanged), qPrintable(line));
    // With a missing database there is nothing to compare.
    if (!missingDatabase)
        QCOMPARE(Everything(db), before);
    // Neither run created the missing database file.
    QVERIFY(!QFile::exists(dir_->filePath(QStringLiteral("missing.sqlite"))));

    const QJsonObject report = ReadReport(reportFile_);
    QCOMPARE(report.value("outcome").toString(), QStringLiteral("failed"));
    // The report's error is the stderr line without the prefix. Its counts are all zero, and it
    // lists no blocked logins.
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
    // A peer that accepts the bind and never answers the search.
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
    // Waits up to five seconds until /proc shows the command's own arguments.
    QVERIFY(QTest::qWaitFor(
        [&] {
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
            running = commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll() : QByteArray();
            return running.contains("--password-file");
        },
        5000));
    // The password is read from the file and is not among the arguments.
    QVERIFY(!running.contains(ScriptedPeer::Password().toUtf8()));

    QByteArray out;
    // Reads stdout until the bind line arrives, waiting up to three seconds for each chunk of
    // data.
    while (!out.contains("Bind OK") && process.waitForReadyRead(3000))
        out += process.readAllStandardOutput();
    // The process is still running, so the three lines were written while the search waits, not at
    // exit.
    QCOMPARE(process.state(), QProcess::Running);
    QCOMPARE(Lines(out),
             (QStringList{"Processing: ----- BEGIN Velmora Tessel.AD Ver:" + WindowVersionCaption + " -----",
                          "Processing: ----- Login OK -----", "Processing: ----- Bind OK -----"}));
    // The four-second timeout ends the run with status 1.
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 1);
    // Nothing more reaches stdout after the timeout.
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
}

void TestVelmoraSync::ProgressOnATerminalOnly()
{
    // Long enough to read and to apply for a while.
    const QString workbook = dir_->filePath(QStringLiteral("staff.xlsx"));
    // The script writes a workbook of 40000 rows to the given path.
    RunToEnd(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral(VELMORA_STAFF_WORKBOOK_SCRIPT), workbook, QStringLiteral("40000")});
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const Database twin = NewDatabase(QStringLiteral("sqlite"));
    const QStringList arguments{QStringLiteral("workbook"), QStringLiteral("--input"), workbook,
                                QStringLiteral("--database")};

    // The piped run on the twin produces the reference output for the terminal run.
    const Finished piped = RunSync(arguments + QStringList{twin.text});
    QCOMPARE(piped.exitCode, 0);
    QCOMPARE(piped.err, QStringList());  // not a terminal: no progress

    // The terminal run gets the other database, so both runs start from the same seed.
    const std::optional<TerminalRun> onTerminal = RunOnTerminal(arguments + QStringList{db.text});
    if (!onTerminal)
        QSKIP("no pseudo-terminal here");
    const TerminalRun& terminal = *onTerminal;
    QCOMPARE(terminal.exitCode, 0);
    // Each state drawn over the last ("\r" text, erase to the line's end),
    // and erased before anything else is written.
    static const QRegularExpression drawn(QStringLiteral("\\r(velmora-sync: [^\\r\\x1b]*)\\x1b\\[K"));
    // Consecutive repeats of one state collapse into a single entry.
    QStringList shown;
    for (const QRegularExpressionMatch& match : drawn.globalMatch(QString::fromUtf8(terminal.screen))) {
        if (shown.isEmpty() || shown.last() != match.captured(1))
            shown << match.captured(1);
    }
    static const QRegularExpression reading(QStringLiteral("^velmora-sync: read \\d+ records$"));
    static const QRegularExpression applying(QStringLiteral("^velmora-sync: applied \\d+ of 39960$"));
    // A reading state is drawn, and an applying state comes after it.
    QVERIFY2(shown.indexOf(reading) >= 0, qPrintable(shown.join(u'\n')));
    QVERIFY2(shown.indexOf(applying) > shown.indexOf(reading), qPrintable(shown.join(u'\n')));
    // A few states a second, not one per record.
    QVERIFY2(shown.size() <= 2 + 4 * terminal.milliseconds / 1000, qPrintable(shown.join(u'\n')));
    // Without it, the screen holds exactly what a pipe gets, lines unbroken;
    // the new accounts' passwords differ from run to run.
    QString rest = QString::fromUtf8(terminal.screen).remove(drawn).remove(QStringLiteral("\r\x1b[K"));
    // Keeps each "New: " line up to its first '|' and drops the rest, where the random password
    // appears.
    static const QRegularExpression password(QStringLiteral("^(New: [^|]*\\|).*$"),
                                             QRegularExpression::MultilineOption);
    // Lines() dropped the final line end, which the terminal screen still has.
    const QString pipedOut = piped.out.join(u'\n') + u'\n';
    QCOMPARE(rest.replace(password, QStringLiteral("\\1")), QString(pipedOut).replace(password, QStringLiteral("\\1")));
}

void TestVelmoraSync::StopSignalCancelsWhileReading_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("lastLineBefore");  // printed before the wait
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("signalName");

    // The peer never completes the TCP connect. The BEGIN line, ending in "-----", is the last
    // line before the wait.
    QTest::newRow("SIGTERM during the TCP connect")
        << "never-connects" << QByteArray("-----\n") << SIGTERM << "SIGTERM";
    // The peer accepts the bind and never answers the search. The bind line is the last line
    // before the wait.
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
    // Reads stdout until the last line before the wait, waiting up to five seconds for each read.
    while (!out.endsWith(lastLineBefore) && process.waitForReadyRead(5000))
        out += process.readAllStandardOutput();
    QTest::qWait(300);  // into the wait
    QCOMPARE(process.state(), QProcess::Running);

    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(process.processId()), signal);
    QVERIFY(process.waitForFinished(5000));
    // The command ended within 1.5 seconds, so the signal cut the wait short.
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    // A normal exit with status 1: the command handled the signal and was not killed by it.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    out += process.readAllStandardOutput();
    // The last stdout line says the run was cancelled, and the last stderr line names the signal.
    QCOMPARE(Lines(out).last(), QStringLiteral("Processing: ----- Run cancelled: nothing was changed -----"));
    QCOMPARE(Lines(process.readAllStandardError()).last(),
             "velmora-sync: Stopped by " + signalName + " while reading the source: nothing was changed.");
    // The report's outcome is "cancelled", and the database still holds what it held before.
    QCOMPARE(ReadReport(reportFile_).value("outcome").toString(), QStringLiteral("cancelled"));
    QCOMPARE(Everything(db), before);
}

void TestVelmoraSync::GuardRefusesOverTheLimit_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("maxBlock");  // empty: not given
    QTest::addColumn<bool>("allowEmptySource");
    QTest::addColumn<int>("exitCode");

    // With no --max-block given, the default limit refuses a workbook that names no one.
    QTest::newRow("workbook of nobody, default limit") << "titles-only.xlsx"
                                                       << "" << false << 3;
    // A limit of 0 refuses even the single block of 'gone'.
    QTest::newRow("directory, limit 0") << Directory << "0" << false << 3;
    // An empty source is refused whatever the limit, unless allowed.
    QTest::newRow("workbook of nobody, limit off") << "titles-only.xlsx"
                                                   << "off" << false << 3;
    QTest::newRow("workbook of nobody, limit off, empty source allowed") << "titles-only.xlsx"
                                                                         << "off" << true << 0;
    // Allowing the empty source does not lift the limit: blocking 'gone' still exceeds 0.
    QTest::newRow("workbook of nobody, limit 0, empty source allowed") << "titles-only.xlsx"
                                                                       << "0" << true << 3;
    // A 100% share lets the run block 'gone'.
    QTest::newRow("directory, limit 100%") << Directory << "100%" << false << 0;
}

void TestVelmoraSync::GuardRefusesOverTheLimit()
{
    QFETCH(QString, source);
    QFETCH(QString, maxBlock);
    QFETCH(bool, allowEmptySource);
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
    if (allowEmptySource)
        arguments << QStringLiteral("--allow-empty-source");
    const Finished finished = RunSync(arguments);

    RunOptions options;
    if (!maxBlock.isEmpty())
        options.Limit = *BlockLimit::Parse(maxBlock);
    if (allowEmptySource)
        options.Limit = options.Limit.AllowingEmptySource();
    const WindowRun window = RunAsWindow(source, twin, options);
    QVERIFY2(window.error.isEmpty(), qPrintable(window.error));
    // The in-process outcome matches the command's status: 3 means Refused and 0 means Done.
    QCOMPARE(window.result.Outcome, exitCode == 3 ? RunOutcome::Refused : RunOutcome::Done);

    QCOMPARE(finished.exitCode, exitCode);
    // A refused run prints the window's lines without the summary.
    QCOMPARE(finished.out, exitCode == 3 ? window.lines : window.lines + QStringList{SummaryOf(window.result.Counts)});
    const QJsonObject report = ReadReport(reportFile_);
    // Even a refused run reports the counts it would have had, with 'gone' as the one login it
    // would block.
    QCOMPARE(report.value("counts").toObject(), CountsOf(window.result.Counts));
    QCOMPARE(report.value("newlyBlockedLogins").toArray(), QJsonArray{QStringLiteral("gone")});
    if (exitCode == 3) {
        QVERIFY(window.result.RefusalText.contains(QStringLiteral("Nothing was changed.")));
        // The refusal appears both as the last stderr line and as the report's error.
        QCOMPARE(finished.err.last(), ErrorPrefix + window.result.RefusalText);
        QCOMPARE(report.value("outcome").toString(), QStringLiteral("refused"));
        QCOMPARE(report.value("error").toString(), window.result.RefusalText);
        QCOMPARE(Everything(db), before);
    } else {
        QCOMPARE(report.value("outcome").toString(), QStringLiteral("ok"));
        QCOMPARE(Accounts(db), Accounts(twin));
        // 'gone' is now BLOCKED, with its other fields as seeded.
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
    // A malformed MaxBlock stops the command with status 1 before anything runs, even when
    // --max-block is also given.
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

    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const std::optional<QStringList> inNamespace =
        WithSettings("[SYNC]\nMaxBlock=" + maxBlock.toUtf8() + "\n", environment);
    if (!inNamespace)
        QSKIP("mount namespaces are not available here");

    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    // unshare's arguments come first, then velmora-sync and its own arguments. The sh script among
    // them runs the rest after mounting.
    const QStringList arguments = *inNamespace + QStringList{Program} + SourceArguments(QStringLiteral("staff.xlsx"))
                                  + QStringList{"--database", db.text} + options;
    const Finished finished = RunSync(arguments, {}, environment, Unshare());

    QCOMPARE(finished.exitCode, exitCode);
    // The database changed exactly when the run succeeded.
    QCOMPARE(Everything(db) == before, exitCode != 0);
    if (!error.isEmpty()) {
        // The single stderr line names the settings file before the message.
        QCOMPARE(finished.err, QStringList{ErrorPrefix + GetWindowsDir() + QStringLiteral("/velmora.ini") + error});
        QCOMPARE(finished.out, QStringList());
    }
}

// A private settings directory holding velmora.ini, mounted over the fixed
// one in a mount namespace of the command's own: the unshare arguments that
// start a program there; nothing where namespaces are not available.
std::optional<QStringList> TestVelmoraSync::WithSettings(const QByteArray& ini, const QProcessEnvironment& environment)
{
    // The mount point must exist before anything can be mounted on it.
    QDir().mkpath(GetWindowsDir());
    QDir(dir_->path()).mkdir(QStringLiteral("settings"));
    const QString settings = dir_->filePath(QStringLiteral("settings"));
    QStringList inNamespace{QStringLiteral("-m")};
    // Without root, --map-root-user makes the test root inside a new user namespace, where
    // mounting is allowed.
    if (geteuid() != 0)
        inNamespace << QStringLiteral("--map-root-user");
    // The script binds $1 (the private folder) over $2 (the fixed settings folder), drops both,
    // and execs what remains: the program and its arguments. The "sh" after the script becomes $0.
    inNamespace << QStringList{"sh", "-c",     "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                               "sh", settings, GetWindowsDir()};
    // A probe runs true first. If unshare is missing or the mount fails, the caller skips the
    // test.
    if (Unshare().isEmpty() || RunSync(inNamespace + QStringList{"true"}, {}, environment, Unshare()).exitCode != 0)
        return std::nullopt;
    // The settings file is written only once the namespace is known to work.
    WriteFile(settings + QStringLiteral("/velmora.ini"), ini, OwnerOnly);
    return inNamespace;
}

QString TestVelmoraSync::Unshare()
{
    // Empty when unshare is not on PATH.
    return QStandardPaths::findExecutable(QStringLiteral("unshare"));
}

// A Kerberos bind chosen in velmora.ini needs neither a bind name nor a
// password on the command line; a simple bind needs both.
void TestVelmoraSync::ConfiguredAuthDecidesWhatTheBindNeeds_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errPart");  // a part of the first line on stderr

    // A simple bind without --login is a usage error, status 2.
    QTest::newRow("simple bind by default") << QByteArray() << 2 << "missing --login";
    QTest::newRow("simple bind named") << QByteArray("[AD]\nAuth=simple\n") << 2 << "missing --login";
    // No ticket and no keytab here: the bind itself fails, after no password
    // was asked for.
    QTest::newRow("Kerberos") << QByteArray("[AD]\nAuth=kerberos\n") << 1 << "GSSAPI";
}

void TestVelmoraSync::ConfiguredAuthDecidesWhatTheBindNeeds()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, exitCode);
    QFETCH(QString, errPart);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without a credential directory, no password can come from systemd.
    environment.remove(QStringLiteral("CREDENTIALS_DIRECTORY"));
    // The Kerberos configuration and ticket cache point at files that do not exist, so no ticket
    // from the machine is used.
    environment.insert(QStringLiteral("KRB5_CONFIG"), dir_->filePath(QStringLiteral("no-krb5.conf")));
    environment.insert(QStringLiteral("KRB5CCNAME"),
                       QStringLiteral("FILE:") + dir_->filePath(QStringLiteral("no-cache")));
    const std::optional<QStringList> inNamespace = WithSettings(ini, environment);
    if (!inNamespace)
        QSKIP("mount namespaces are not available here");
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    // Neither --login nor any password option is given.
    const Finished finished = RunSync(*inNamespace
                                          + QStringList{Program, Directory, "--server", slapd_.HostPort(), "--base-dn",
                                                        BaseDn, "--database", db.text, "--quiet"},
                                      {}, environment, Unshare());
    QVERIFY2(finished.exitCode == exitCode, qPrintable(finished.err.join(u'\n')));
    QVERIFY(!finished.err.isEmpty());
    // The first stderr line contains the row's expected part: "missing --login" or "GSSAPI".
    QVERIFY2(finished.err.first().contains(errPart), qPrintable(finished.err.join(u'\n')));
    QCOMPARE(Everything(db), before);
}

void TestVelmoraSync::DirectoryOptionsReachTheRun_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outLine");  // a line on stdout
    QTest::addColumn<QString>("errPart");  // a part of the last line on stderr

    // A dry run against another group finds 2 entries, and the search line names that group in its
    // memberOf filter.
    QTest::newRow("another group, by its DN")
        << QStringList{"--group", "CN=Staff,CN=Users,DC=example,DC=test", "--dry-run"} << 0
        << "Processing: ----- Search OK. Found:2 -----"
        << "memberOf=CN=Staff,CN=Users,DC=example,DC=test";
    // The group has more than 5 members, so the run fails.
    QTest::newRow("more members than --max-members") << QStringList{"--max-members", "5"} << 1 << ""
                                                     << "more than 5 entries";
    // "off" lifts the cap, and 8 entries are found.
    QTest::newRow("--max-members off") << QStringList{"--max-members", "off", "--dry-run"} << 0
                                       << "Processing: ----- Search OK. Found:8 -----"
                                       << "ldapsearch";
    // StartTLS against the plain slapd fails before the password is sent.
    QTest::newRow("StartTLS to a server without TLS") << QStringList{"--starttls"} << 1 << ""
                                                      << "nothing was sent in clear text";
}

void TestVelmoraSync::DirectoryOptionsReachTheRun()
{
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, outLine);
    QFETCH(QString, errPart);
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    WriteFile(passwordFile_, SlapdTestServer::ReaderPassword().toUtf8() + "\n", OwnerOnly);
    const Finished finished = RunSync(SourceArguments(Directory)
                                      + QStringList{"--password-file", passwordFile_, "--database", db.text} + options);
    QVERIFY2(finished.exitCode == exitCode, qPrintable(finished.err.join(u'\n')));
    // Two dry runs and two failures; none of them changes the database.
    QCOMPARE(Everything(db), before);
    if (!outLine.isEmpty())
        QVERIFY2(finished.out.contains(outLine), qPrintable(finished.out.join(u'\n')));
    QVERIFY(!finished.err.isEmpty());
    QVERIFY2(finished.err.last().contains(errPart), qPrintable(finished.err.last()));
}

// References to other domains are neither followed nor passed over in
// silence; the domain's own DNS partition is no other domain.
void TestVelmoraSync::SearchReferencesAreCounted()
{
    ScriptedPeer peer;
    // A peer that answers the search with search references.
    peer.Start(QStringLiteral("references"));
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    WriteFile(passwordFile_, ScriptedPeer::Password().toUtf8() + "\n", OwnerOnly);
    const Finished finished = RunSync(SourceArguments(Directory, peer.Server())
                                      + QStringList{"--password-file", passwordFile_, "--database", db.text,
                                                    "--dry-run", "--quiet", "--report", reportFile_});
    QVERIFY2(finished.exitCode == 0, qPrintable(finished.err.join(u'\n')));
    // With --quiet, stderr holds only the count of references that were not followed.
    QCOMPARE(finished.err, QStringList{ErrorPrefix + QStringLiteral("3 search references were not followed")});
    // The report lists the URLs of those three references.
    QCOMPARE(ReadReport(reportFile_).value("searchReferences").toArray(),
             (QJsonArray{"ldap://dc2.peer.test/DC=other,DC=peer,DC=test", "ldap://dc3.peer.test/DC=a,DC=peer,DC=test",
                         "ldap://dc4.peer.test/DC=a,DC=peer,DC=test"}));
}

void TestVelmoraSync::UsageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    // Arguments for each subcommand that are complete apart from what a row adds or leaves out.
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
    // A password given on the command line is refused.
    QTest::newRow("password as an argument")
        << directory + QStringList{"--password", "secret"} << "--password is not accepted";
    QTest::newRow("no password source")
        << directory
        << "missing --password-file or --password-stdin (or systemd's credential "
           "$CREDENTIALS_DIRECTORY/velmora-ldap-password, which LoadCredential= provides)";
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
    QTest::newRow("a member limit of nothing") << directory + QStringList{"--password-stdin", "--max-members", "0"}
                                               << "--max-members takes a count of at least 1 or off, not \"0\"";
    QTest::newRow("StartTLS inside ldaps://") << QStringList{
        "directory", "--server", "ldaps://dc1.example.com", "--base-dn",  BaseDn,
        "--login",   "reader",   "--password-stdin",        "--database", "db",
        "--starttls"} << "--starttls is for ldap:// servers";
    QTest::newRow("a password with Kerberos")
        << QStringList{"directory",  "--server",         "dc1.example.com", "--base-dn", BaseDn,
                       "--kerberos", "--password-stdin", "--database",      "db"}
        << "--password-stdin is not used with --kerberos";
}

void TestVelmoraSync::UsageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // No credential directory; the "no password source" row depends on this.
    environment.remove(QStringLiteral("CREDENTIALS_DIRECTORY"));
    const Finished finished = RunSync(arguments, {}, environment);
    // Usage errors exit with 2, print nothing on stdout, and write exactly two stderr lines: the
    // error, then the hint.
    QCOMPARE(finished.exitCode, 2);
    QCOMPARE(finished.out, QStringList());
    QCOMPARE(finished.err.size(), 2);
    QVERIFY2(finished.err.first().startsWith(ErrorPrefix + error), qPrintable(finished.err.first()));
    QCOMPARE(finished.err.last(), QStringLiteral("Try 'velmora-sync --help'."));
}

void TestVelmoraSync::HelpAndVersion()
{
    // --help exits with 0 and writes nothing to stderr.
    const Finished help = RunSync({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QCOMPARE(help.err, QStringList());
    // Asked for after a subcommand and with other options, it is the same help.
    const Finished subcommandHelp = RunSync({"workbook", "--database", "db", "--help"});
    QCOMPARE(subcommandHelp.exitCode, 0);
    QCOMPARE(subcommandHelp.out, help.out);
    const QString text = help.out.join(u'\n');
    // Every option appears in the help text.
    for (const char* option : {"--server",         "--base-dn",  "--login",     "--password-file",
                               "--password-stdin", "--database", "--ca-file",   "--group",
                               "--nested",         "--starttls", "--kerberos",  "--max-members",
                               "--input",          "--dry-run",  "--max-block", "--allow-empty-source",
                               "--report",         "--timeout",  "--quiet",     "--debug",
                               "--version",        "--help"})
        QVERIFY2(text.contains(QLatin1String(option)), option);
    // Each exit status from 0 to 4 is listed as a number between two-space gaps.
    for (const char* status : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  "})
        QVERIFY2(text.contains(QLatin1String(status)), status);

    const Finished version = RunSync({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    // --version prints the program name and the project version from the build.
    QCOMPARE(version.out, QStringList{QStringLiteral("velmora-sync " VELMORA_PROJECT_VERSION)});
}

QSqlDatabase TestVelmoraSync::Connect(const Database& db)
{
    // The connection is not opened here; OtherWriter opens it. A random name keeps connections
    // apart.
    QSqlDatabase connection =
        QSqlDatabase::addDatabase(db.path.isEmpty() ? "QPSQL" : "QSQLITE", QUuid::createUuid().toString());
    if (!db.path.isEmpty()) {
        connection.setDatabaseName(db.path);
        return connection;
    }
    connection.setHostName(QStringLiteral("127.0.0.1"));
    connection.setPort(postgres_.Port());
    connection.setUserName(postgres_.User());
    connection.setPassword(postgres_.Password());
    connection.setDatabaseName(db.name);
    return connection;
}

// Each exit status tells whether the user database changed: 0 and 4 say it
// did, the others that it holds what it held before.
void TestVelmoraSync::ExitStatusSaysWhatChanged_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("setup");  // what else the case needs
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("error");  // a part of the last line on stderr; empty: none

    const QString staff = QStringLiteral("staff.xlsx");
    const QString nobody = QStringLiteral("titles-only.xlsx");
    QTest::newRow("done") << staff << QStringList() << "" << 0 << true << "";
    // The report's folder does not exist: status 2, and nothing is run.
    QTest::newRow("report into a missing folder")
        << staff << QStringList() << "report in a missing folder" << 2 << false << " could not be written: ";
    QTest::newRow("report is a folder") << staff << QStringList() << "report is a folder" << 2 << false
                                        << " could not be written: it is a folder. Nothing was run.";
    // The report's folder is renamed while the run waits. The run commits, the report cannot be
    // written, and the status is 4.
    QTest::newRow("report lost after the commit")
        << staff << QStringList() << "report folder goes away during the run" << 4 << true
        << "(the run itself ended: ok) The run was applied: the user database was changed.";
    // A refused run that also loses its report still ends with status 3.
    QTest::newRow("report lost after a refused run")
        << staff << QStringList{"--max-block", "0"} << "report folder goes away during the run" << 3 << false
        << "(the run itself ended: refused)";
    QTest::newRow("dry run the guard would refuse")
        << staff << QStringList{"--dry-run", "--max-block", "0"} << "" << 3 << false
        << "Dry run: the run itself would be refused. The run would block 1 of the 1 accounts";
    QTest::newRow("dry run within the limit") << staff << QStringList{"--dry-run"} << "" << 0 << false << "";
    // Even with the guard off, an empty source is refused, and the message names
    // --allow-empty-source.
    QTest::newRow("empty source, guard off")
        << nobody << QStringList{"--max-block", "off"} << "" << 3 << false << "--allow-empty-source";
    QTest::newRow("empty source allowed, guard off")
        << nobody << QStringList{"--max-block", "off", "--allow-empty-source"} << "" << 0 << true << "";
    QTest::newRow("refused, names the setting") << staff << QStringList{"--max-block", "0"} << "" << 3 << false
                                                << "The limit is --max-block, or [SYNC] MaxBlock in velmora.ini.";
    // An input path that is not UTF-8 is a usage error.
    QTest::newRow("input name not UTF-8")
        << staff << QStringList() << "input named in Latin-1" << 2 << false << "is not UTF-8 text";
    QTest::newRow("input name not UTF-8, bad byte last")
        << staff << QStringList() << "input named in Latin-1, bad byte last" << 2 << false << "is not UTF-8 text";
    // A password that is not UTF-8 is never sent; the status is 1.
    QTest::newRow("password file not UTF-8")
        << Directory << QStringList() << "password file in Latin-1" << 1 << false << "The password from the file ";
    QTest::newRow("password on stdin not UTF-8")
        << Directory << QStringList{"--password-stdin"} << "password on stdin in Latin-1" << 1 << false
        << "The password from standard input (--password-stdin) is not UTF-8 text; it was not sent.";
}

void TestVelmoraSync::ExitStatusSaysWhatChanged()
{
    QFETCH(QString, source);
    QFETCH(QStringList, options);
    QFETCH(QString, setup);
    QFETCH(int, exitCode);
    QFETCH(bool, changed);
    QFETCH(QString, error);

    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    QString report = reportFile_;
    // reports/ exists for the rows that write into it or rename it.
    QDir(dir_->path()).mkdir(QStringLiteral("reports"));
    if (setup.startsWith(QLatin1String("report")))
        report = dir_->filePath(QStringLiteral("reports/report.json"));
    if (setup == QLatin1String("report in a missing folder"))
        report = dir_->filePath(QStringLiteral("no-such-folder/report.json"));
    if (setup == QLatin1String("report is a folder"))
        report = dir_->filePath(QStringLiteral("reports"));

    QStringList arguments = SourceArguments(source);
    QByteArray input;
    if (source == Directory && !options.contains(QStringLiteral("--password-stdin")))
        arguments << QStringLiteral("--password-file") << passwordFile_;
    // "\xe9" on its own is not valid UTF-8.
    const QByteArray latin1Password = "S\xe9same\n";
    if (setup == QLatin1String("password file in Latin-1"))
        WriteFile(passwordFile_, latin1Password, OwnerOnly);
    if (setup == QLatin1String("password on stdin in Latin-1"))
        input = latin1Password;
    arguments << QStringList{"--database", db.text, "--report", report} << options;

    QString program = Program;
    // A name that is not UTF-8 is one QDir cannot name, so the temporary
    // folder could not remove it: the test does.
    QByteArray latin1Name;
    // Runs at the end of the test, even after a failed check.
    const auto removeLatin1Name = qScopeGuard([&latin1Name] {
        if (!latin1Name.isEmpty())
            ::unlink(latin1Name.constData());
    });
    if (setup.startsWith(QLatin1String("input named in Latin-1"))) {
        // Only a shell can hand over a name that is not UTF-8. The last
        // byte bad: a decoder fed the name would wait for more.
        const bool last = setup.endsWith(QLatin1String("last"));
        // One name ends in .xlsx; the other ends in the invalid byte itself.
        latin1Name = QFile::encodeName(dir_->path()) + (last ? "/staff-caf\xe9" : "/caf\xe9.xlsx");
        QFile copy(Fixture(source));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        const QByteArray bytes = copy.readAll();
        FILE* file = std::fopen(latin1Name.constData(), "wb");
        QVERIFY(file != nullptr);
        QCOMPARE(std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file), size_t(bytes.size()));
        std::fclose(file);
        // printf's octal escape produces the same single byte the file was named with.
        const QString name = last ? QStringLiteral("staff-caf\\351") : QStringLiteral("caf\\351.xlsx");
        // sh gets Program as $0 and the rest as $@. exec keeps the command's own exit status.
        arguments = QStringList{"-c",
                                "exec \"$0\" \"$@\" --input \"$(printf '%s/" + name + "' \"$VELMORA_DIR\")\"",
                                Program,
                                "workbook",
                                "--database",
                                db.text};
        program = QStringLiteral("sh");
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The script finds the folder through VELMORA_DIR.
    environment.insert(QStringLiteral("VELMORA_DIR"), dir_->path());

    // Another writer holds the database for a second: the report's folder
    // goes while the run waits for it.
    std::unique_ptr<OtherWriter> writer;
    // The writer's lock makes the run wait.
    if (setup == QLatin1String("report folder goes away during the run"))
        writer = std::make_unique<OtherWriter>(Connect(db));
    // While the run waits, the reports folder is renamed after one second and then the lock is
    // released. The run commits and finds no folder for its report.
    const auto whileRunning = [&] {
        if (!writer)
            return;
        QTest::qWait(1000);
        QVERIFY(QDir(dir_->path()).rename(QStringLiteral("reports"), QStringLiteral("reports-gone")));
        writer->Release();
    };
    const Finished finished = RunSync(arguments, input, environment, program, whileRunning);

    QVERIFY2(finished.exitCode == exitCode, qPrintable(finished.err.join(u'\n')));
    QCOMPARE(Everything(db) != before, changed);
    if (error.isEmpty()) {
        QCOMPARE(finished.err, QStringList());
    } else {
        // A usage error's line comes before the hint to --help.
        const QString line = finished.err.value(exitCode == 2 ? 0 : finished.err.size() - 1);
        QVERIFY2(line.contains(error), qPrintable(finished.err.join(u'\n')));
    }
    if (exitCode == 2)
        QCOMPARE(finished.out, QStringList());
    // The Latin-1 password never appears; this is checked in every row.
    VerifyNoPassword(finished, QString::fromLatin1("S\xe9same"));
}

// A database server that goes away while the run waits for it: one line
// on stderr, the command's own, whatever the database library adds.
void TestVelmoraSync::OneErrorLineWhenTheServerGoesAway()
{
    const Database db = NewDatabase(QStringLiteral("postgresql"));
    // The writer holds the database while the run waits. After 1.5 seconds the server is stopped
    // underneath it.
    auto writer = std::make_unique<OtherWriter>(Connect(db));
    const Finished finished =
        RunSync(SourceArguments(QStringLiteral("staff.xlsx")) + QStringList{"--database", db.text}, {},
                QProcessEnvironment::systemEnvironment(), Program, [this] {
                    QTest::qWait(1500);
                    postgres_.Stop();
                });
    // The writer is removed after the server stops, and the server is restarted for later tests.
    writer.reset();
    postgres_.Restart();
    QCOMPARE(finished.exitCode, 1);
    // Exactly one stderr line, carrying the command's prefix.
    QVERIFY2(finished.err.size() == 1, qPrintable(finished.err.join(u'\n')));
    QVERIFY2(finished.err.first().startsWith(ErrorPrefix), qPrintable(finished.err.first()));
}

void TestVelmoraSync::PasswordFileOthersMayReadIsRefused_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("modeText");
    // Each mode lets the group or others read or write the file.
    QTest::newRow("0644") << 0644 << "0644";
    QTest::newRow("0640") << 0640 << "0640";
    QTest::newRow("0604") << 0604 << "0604";
    QTest::newRow("0620") << 0620 << "0620";
}

void TestVelmoraSync::PasswordFileOthersMayReadIsRefused()
{
    QFETCH(int, mode);
    QFETCH(QString, modeText);
    // init made the file with mode 0600.
    QVERIFY(::chmod(QFile::encodeName(passwordFile_).constData(), mode_t(mode)) == 0);
    const Database db = NewDatabase(QStringLiteral("sqlite"));
    const QStringList before = Everything(db);
    const Finished finished =
        RunSync(SourceArguments(Directory)
                + QStringList{"--password-file", passwordFile_, "--database", db.text, "--report", reportFile_});
    QCOMPARE(finished.exitCode, 1);
    QCOMPARE(finished.out, QStringList());
    // A single line naming the file and its mode in octal.
    QCOMPARE(finished.err.size(), 1);
    QVERIFY2(finished.err.first().startsWith(ErrorPrefix + QStringLiteral("The password file ") + passwordFile_
                                             + QStringLiteral(" may be read by other users (mode ") + modeText + u')'),
             qPrintable(finished.err.first()));
    QCOMPARE(Everything(db), before);
    const QJsonObject report = ReadReport(reportFile_);
    QCOMPARE(report.value("outcome").toString(), QStringLiteral("failed"));
    // The report holds the same error and marks the run as failed.
    QCOMPARE(report.value("error").toString(), finished.err.first().mid(ErrorPrefix.size()));
    VerifyNoPassword(finished, SlapdTestServer::ReaderPassword());
}

void TestVelmoraSync::LinksNoGuiLibrary()
{
    // ldd lists the shared libraries the program loads.
    const QString libraries = QString::fromLocal8Bit(RunToEnd(QStringLiteral("ldd"), {Program}));
    QVERIFY2(libraries.contains(QStringLiteral("libQt6Core.so")), qPrintable(libraries));
    // None of the GUI, OpenGL, D-Bus or X libraries may be linked.
    for (const char* forbidden : {"libQt6Gui", "libQt6Widgets", "libQt6OpenGL", "libQt6DBus", "libX11", "libxcb"})
        QVERIFY2(!libraries.contains(QLatin1String(forbidden)), forbidden);
}

QTEST_GUILESS_MAIN(TestVelmoraSync)
#include "TestVelmoraSync.moc"
