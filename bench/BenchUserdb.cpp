// Applies a source of N records (half new logins, half updates of existing
// accounts, D departments) to a user database as a run does, and reports
// records per second and peak memory (of the whole process, source
// included, and in brackets what the run added).
//
//   bench_userdb [--records N] [--departments D] [--engine sqlite|postgresql|both]
//                [--dir DIR] [--journal wal|delete] [--reference] [--undo]
//
// SQLite uses a file in DIR (default: the current directory, so a real disk).
// PostgreSQL uses a private server started in DIR on 127.0.0.1 with its
// default durability (fsync on). --reference also times the same statements
// written directly, once all in one transaction (the floor) and once each on
// its own (autocommit; PostgreSQL only up to 20,000 records), to put the
// run's figure in context. The run is its database half as the programs
// make it (the plan in the transaction, the apply, which a server takes as
// a few statements over arrays, and the journal entry). --undo
// also times the undo of that run beside the run itself, three of each
// interleaved on fresh databases, and judges the undo's median against
// 1.5 times the run's.

#include "AccountSynchroniser.h"
#include "ApplyRun.h"
#include "BenchPanes.h"
#include "BenchStats.h"
#include "SourceRecords.h"
#include "TestSupport.h"
#include "UndoRun.h"
#include "VelmoraError.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Options {
    int records = 100000;
    int departments = 200;
    QString engine = QStringLiteral("both");
    QString dir = QDir::currentPath();
    QString journal = QStringLiteral("wal");
    bool reference = false;
    bool undo = false;
};

// Each side of the undo comparison is timed this often.
constexpr int UndoRounds = 3;
// An undo may take this many times the run it takes back.
constexpr double UndoGoal = 1.5;

long StatusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

long PeakMemoryKiB()
{
    return StatusKiB("VmHWM");
}

// Resets the peak to the current size, so that a peak belongs to one run.
void ResetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

QString ExistingLogin(int i)
{
    return QStringLiteral("existing.user%1").arg(i);
}
QString NewLogin(int i)
{
    return QStringLiteral("new.user%1").arg(i);
}
QString Department(int i, int departments)
{
    return QStringLiteral("Department %1").arg(i % departments);
}

// The source: existing and new logins interleaved, as a directory or a
// staff list would mix them.
QList<RecUser> MakeSource(const Options& options)
{
    QList<RecUser> source;
    source.reserve(options.records);
    for (int i = 0; i < options.records; ++i) {
        RecUser user;
        user.Login = i % 2 == 0 ? ExistingLogin(i / 2) : NewLogin(i / 2);
        user.FullName = QStringLiteral("Person %1").arg(i);
        user.Department = Department(i, options.departments);
        user.Telephone = QStringLiteral("+7 495 %1").arg(1000000 + i);
        user.Email = user.Login + QStringLiteral("@example.org");
        user.JobTitle = QStringLiteral("Engineer");
        user.Birth = QStringLiteral("01.02.1980");
        user.AccountState = QStringLiteral("ACTIVE");
        user.Description = QStringLiteral("imported");
        source << user;
    }
    return source;
}

SourceRecords MakeRecords(const QList<RecUser>& source)
{
    SourceRecords records;
    records.ReserveRecords(source.size());
    for (qsizetype i = 0; i < source.size(); ++i)
        records.Append(source[i], QString::number(i + 2));
    return records;
}

// Fills the tables with the accounts the source will update.
void Seed(QSqlDatabase& db, const Options& options)
{
    QSqlQuery query(db);
    if (!db.transaction())
        throw VelmoraError(db.lastError().text());
    QSqlQuery login(db);
    login.prepare(QStringLiteral("INSERT INTO login_pas (\"Login\", \"password\") VALUES (?, '4242')"));
    QSqlQuery user(db);
    user.prepare(
        QStringLiteral("INSERT INTO users (account_state, \"Login\", state, \"FullName\", can_update) "
                       "VALUES ('ACTIVE', ?, 'OFFLINE', 'Old', 'yes')"));
    for (int i = 0; i < (options.records + 1) / 2; ++i) {
        login.bindValue(0, ExistingLogin(i));
        user.bindValue(0, ExistingLogin(i));
        if (!login.exec() || !user.exec())
            throw VelmoraError(login.lastError().text() + user.lastError().text());
    }
    if (!db.commit())
        throw VelmoraError(db.lastError().text());
}

struct Result {
    double seconds = 0;
    long statements = 0;
    long rssBeforeKiB = 0;    // the process before the run (source and driver loaded)
    double applySeconds = 0;  // a run's writes alone: from its first write to its last
};

// When a run's writes begin and when the last of them is sent, from the
// progress a run reports.
class ApplyClock : public RunProgress {
public:
    bool BeginApplying(qsizetype) override
    {
        timer_.start();
        return true;
    }
    void Applying(qsizetype done, qsizetype total) override
    {
        if (done == total)
            seconds = timer_.nsecsElapsed() / 1e9;
    }
    double seconds = 0;

private:
    QElapsedTimer timer_;
};

// A run's database half as the programs run it: open, plan in the
// transaction, apply the plan (statement by statement on SQLite, in sets on
// a server), journal, commit.
Result RunApply(const QString& databaseText, const SourceRecords& records)
{
    CountingPane memo1;
    CountingPane memo2;
    PrintedMessages messages;
    AccountSynchroniser sync(SynchroniserPolicy::Directory);
    RunOptions options;
    options.Limit = BlockLimit::Off();
    ApplyClock clock;
    options.Progress = &clock;
    ResetPeakMemory();
    const long rssBefore = StatusKiB("VmRSS");
    QElapsedTimer timer;
    timer.start();
    ApplyRun run(sync, memo1, memo2, options);
    if (!run.OpenDatabase(databaseText, messages))
        throw VelmoraError(QStringLiteral("cannot open ") + databaseText);
    const RunResult result = run.Apply(records, {});
    if (result.Outcome != RunOutcome::Done)
        throw VelmoraError(QStringLiteral("the run did not apply"));
    sync.CloseUserDatabase();
    return {timer.nsecsElapsed() / 1e9, 0, rssBefore, clock.seconds};
}

// The undo of the newest run, as `velmora-sync undo` makes it.
double RunUndo(const QString& databaseText)
{
    CountingPane memo1;
    CountingPane memo2;
    PrintedMessages messages;
    RunOptions options;
    options.Limit = BlockLimit::Off();
    QElapsedTimer timer;
    timer.start();
    UndoRun undo(memo1, memo2, messages, options);
    const UndoResult result = undo.Execute(databaseText, std::nullopt);
    if (result.Run.Outcome != RunOutcome::Done || !result.Left.isEmpty())
        throw VelmoraError(QStringLiteral("the undo did not restore every account"));
    return timer.nsecsElapsed() / 1e9;
}

// Runs and undoes on fresh databases, taking turns, and prints both medians
// with their spread and the verdict.
void UndoBesideRun(const char* engine, const std::function<QString(int round)>& fresh, const SourceRecords& records,
                   const Options& options)
{
    std::vector<double> runs;
    std::vector<double> undos;
    for (int round = 0; round < UndoRounds; ++round) {
        const QString databaseText = fresh(round);
        runs.push_back(RunApply(databaseText, records).seconds);
        undos.push_back(RunUndo(databaseText));
    }
    const Samples run(runs);
    const Samples undo(undos);
    const double ratio = undo.Median() / run.Median();
    std::printf("%-10s undo beside its run, %d records, medians of %d: run %.2f s (%.2f-%.2f), undo %.2f s "
                "(%.2f-%.2f): %.2f x the run, goal <= %.1f x: %s\n",
                engine, options.records, UndoRounds, run.Median(), run.Least(), run.Most(), undo.Median(), undo.Least(), undo.Most(),
                ratio, UndoGoal, ratio <= UndoGoal ? "met" : "NOT met");
    std::fflush(stdout);
}

// The same statements without the synchroniser: the caller knows which
// logins exist, so there is no snapshot and no lookup.
Result RunDirect(QSqlDatabase& db, const QList<RecUser>& source, const Options& options, bool oneTransaction)
{
    ResetPeakMemory();
    const long rssBefore = StatusKiB("VmRSS");
    QElapsedTimer timer;
    timer.start();
    if (oneTransaction && !db.transaction())
        throw VelmoraError(db.lastError().text());
    long statements = 0;
    auto run = [&](QSqlQuery& query) {
        if (!query.exec())
            throw VelmoraError(query.lastError().text());
        ++statements;
    };
    QSqlQuery block(db);
    block.prepare(QStringLiteral("UPDATE users SET account_state = 'BLOCKED' WHERE lower(can_update) <> 'no'"));
    run(block);
    QSqlQuery department(db);
    department.prepare(QStringLiteral("INSERT INTO \"Departments\" (\"Department\") VALUES (?)"));
    QSqlQuery update(db);
    update.prepare(
        QStringLiteral("UPDATE users SET account_state = ?, \"FullName\" = ?, \"Department\" = ?, \"Telephone\" = ?, "
                       "\"Email\" = ?, \"JobTitle\" = ?, \"Birth\" = ?, \"Description\" = ? "
                       "WHERE lower(can_update) = 'yes' AND \"Login\" = ?"));
    QSqlQuery login(db);
    login.prepare(QStringLiteral("INSERT INTO login_pas (\"Login\", \"password\") VALUES (?, ?)"));
    QSqlQuery user(db);
    user.prepare(QStringLiteral(
        "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Department\", \"Telephone\", "
        "\"Email\", \"JobTitle\", \"Birth\", can_update, \"Description\") "
        "VALUES ('ACTIVE', ?, 'OFFLINE', ?, ?, ?, ?, ?, ?, 'yes', ?)"));
    for (int i = 0; i < source.size(); ++i) {
        const RecUser& r = source[i];
        if (i < options.departments) {
            department.bindValue(0, r.Department);
            run(department);
        }
        if (i % 2 == 0) {
            const QStringList values{r.AccountState, r.FullName, r.Department,  r.Telephone, r.Email,
                                     r.JobTitle,     r.Birth,    r.Description, r.Login};
            for (int v = 0; v < values.size(); ++v)
                update.bindValue(v, values[v]);
            run(update);
        } else {
            login.bindValue(0, r.Login);
            login.bindValue(1, QStringLiteral("123456"));
            run(login);
            const QStringList values{r.Login, r.FullName, r.Department, r.Telephone,
                                     r.Email, r.JobTitle, r.Birth,      r.Description};
            for (int v = 0; v < values.size(); ++v)
                user.bindValue(v, values[v]);
            run(user);
        }
    }
    if (oneTransaction && !db.commit())
        throw VelmoraError(db.lastError().text());
    return {timer.nsecsElapsed() / 1e9, statements, rssBefore};
}

void Report(const char* engine, const char* what, const Options& options, const Result& result)
{
    std::printf("%-10s %-44s %8d records %7.2f s %9.0f records/s %9.0f statements/s  peak %ld MiB (+%ld MiB)\n", engine,
                what, options.records, result.seconds, options.records / result.seconds,
                result.statements / result.seconds, PeakMemoryKiB() / 1024,
                (PeakMemoryKiB() - result.rssBeforeKiB) / 1024);
    std::fflush(stdout);
}

void ReportApply(const char* engine, const Result& run)
{
    std::printf("%-10s %-44s %7.2f s of the run's %.2f s\n", engine, "  of which the apply (first write to last)",
                run.applySeconds, run.seconds);
    std::fflush(stdout);
}

QSqlDatabase OpenSqlite(const QString& path, const QString& name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (!db.open())
        throw VelmoraError(db.lastError().text());
    return db;
}

void WithConnection(const std::function<QSqlDatabase(const QString&)>& open,
                    const std::function<void(QSqlDatabase&)>& work)
{
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = open(name);
        work(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void BenchSqlite(const Options& options, const QList<RecUser>& source, const SourceRecords& records)
{
    QTemporaryDir dir(options.dir + QStringLiteral("/bench_userdb-XXXXXX"));
    if (!dir.isValid())
        throw VelmoraError(QStringLiteral("cannot create a directory in ") + options.dir);
    auto fresh = [&](const QString& name, const QString& journal) {
        const QString path = dir.filePath(name);
        CreateSqliteUserDatabase(path);
        WithConnection([&](const QString& c) { return OpenSqlite(path, c); },
                       [&](QSqlDatabase& db) {
                           QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode = ") + journal);
                           Seed(db, options);
                       });
        return path;
    };

    const Result run = RunApply(fresh("run.sqlite", options.journal), records);
    Report("sqlite", qPrintable(QStringLiteral("run: plan, apply, journal (%1)").arg(options.journal)), options, run);
    ReportApply("sqlite", run);
    if (options.undo) {
        UndoBesideRun(
            "sqlite", [&](int round) { return fresh(QStringLiteral("undo%1.sqlite").arg(round), options.journal); },
            records, options);
    }

    if (options.reference) {
        for (const bool oneTransaction : {true, false}) {
            const QString refPath = fresh(oneTransaction ? "floor.sqlite" : "autocommit.sqlite", options.journal);
            Result ref;
            WithConnection([&](const QString& c) { return OpenSqlite(refPath, c); },
                           [&](QSqlDatabase& db) {
                               if (options.journal == QLatin1String("wal"))
                                   QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
                               ref = RunDirect(db, source, options, oneTransaction);
                           });
            Report("sqlite",
                   qPrintable(QStringLiteral("direct, %1 (%2)")
                                  .arg(oneTransaction ? "one transaction" : "autocommit", options.journal)),
                   options, ref);
        }
    }
}

void BenchPostgresql(const Options& options, const QList<RecUser>& source, const SourceRecords& records)
{
    PostgresTestServer server;
    server.Start();
    auto fresh = [&](const QString& name) {
        server.CreateDatabase(name);
        WithConnection(
            [&](const QString& c) {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), c);
                db.setHostName(QStringLiteral("127.0.0.1"));
                db.setPort(server.Port());
                db.setUserName(server.User());
                db.setPassword(server.Password());
                db.setDatabaseName(name);
                if (!db.open())
                    throw VelmoraError(db.lastError().text());
                return db;
            },
            [&](QSqlDatabase& db) {
                Seed(db, options);
                // Every timed run starts from the same server state: fresh
                // statistics, nothing left to write back.
                for (const QString sql : {"VACUUM ANALYZE", "CHECKPOINT"}) {
                    QSqlQuery query(db);
                    if (!query.exec(sql))
                        throw VelmoraError(query.lastError().text());
                }
            });
        return name;
    };
    const Result run = RunApply(server.Uri(fresh(QStringLiteral("run"))), records);
    Report("postgresql", "run: plan, apply in sets, journal", options, run);
    ReportApply("postgresql", run);
    if (options.undo) {
        UndoBesideRun(
            "postgresql", [&](int round) { return server.Uri(fresh(QStringLiteral("undo%1").arg(round))); }, records,
            options);
    }

    if (options.reference) {
        // Autocommit takes one WAL flush per statement: minutes for 100,000
        // records, so only with --records well below that.
        for (const bool oneTransaction : {true, false}) {
            if (!oneTransaction && options.records > 20000)
                continue;
            const QString name = fresh(oneTransaction ? "floor" : "autocommit");
            Result ref;
            WithConnection(
                [&](const QString& c) {
                    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), c);
                    db.setHostName(QStringLiteral("127.0.0.1"));
                    db.setPort(server.Port());
                    db.setUserName(server.User());
                    db.setPassword(server.Password());
                    db.setDatabaseName(name);
                    if (!db.open())
                        throw VelmoraError(db.lastError().text());
                    return db;
                },
                [&](QSqlDatabase& db) { ref = RunDirect(db, source, options, oneTransaction); });
            Report("postgresql",
                   oneTransaction ? "direct, one transaction" : "direct, autocommit (synchronous_commit on)", options,
                   ref);
        }
    }
    server.Stop();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (arg == QLatin1String("--records")) {
            options.records = next.toInt();
            ++i;
        } else if (arg == QLatin1String("--departments")) {
            options.departments = next.toInt();
            ++i;
        } else if (arg == QLatin1String("--engine")) {
            options.engine = next;
            ++i;
        } else if (arg == QLatin1String("--dir")) {
            options.dir = next;
            ++i;
        } else if (arg == QLatin1String("--journal")) {
            options.journal = next;
            ++i;
        } else if (arg == QLatin1String("--reference")) {
            options.reference = true;
        } else if (arg == QLatin1String("--undo")) {
            options.undo = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_userdb [--records N] [--departments D] [--engine sqlite|postgresql|both]\n"
                         "                    [--dir DIR] [--journal wal|delete] [--reference] [--undo]\n");
            return 2;
        }
    }
    if (options.records < 2 || options.departments < 1 || options.departments > options.records) {
        std::fprintf(stderr, "bench_userdb: need 2 or more records and 1 to records departments\n");
        return 2;
    }
    try {
        const QList<RecUser> source = MakeSource(options);
        const SourceRecords records = MakeRecords(source);
        if (options.engine != QLatin1String("postgresql"))
            BenchSqlite(options, source, records);
        if (options.engine != QLatin1String("sqlite"))
            BenchPostgresql(options, source, records);
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "bench_userdb: %s\n", qPrintable(error.Message()));
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_userdb: %s\n", error.what());
        return 1;
    }
    return 0;
}
