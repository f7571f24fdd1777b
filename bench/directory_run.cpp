// The directory run end to end: N members of VelmoraUsers from a private slapd
// into a new SQLite user database (first run: every account created) and
// again (second run: every account updated), beside its floor, what the
// project does not control: `ldapsearch` of the same paged search into
// /dev/null plus SQLite alone writing the rows the run writes (read back from
// a reference run). Also the project's database work alone (the same records
// through the run's plan, apply and journal, without any directory), and the
// same runs into a database without the run journal's tables: what the
// journal costs. Each run is a child process of its own, so that its peak
// memory is its own. Every side is measured once a round, the runs with and
// without the journal interleaved, and judged on its median.
//
// With --stock: the same members as inetOrgPerson people (uid logins) of a
// groupOfNames in a stock slapd with the memberof overlay, run as the
// OpenLDAP kind both ways (one memberOf= search; the group's own member
// values), each beside its floor: ldapsearch of the same people with one
// search plus the database work alone; medians of 3, first runs.
//
//   directory_run_bench [members] [--rounds R]     (default 100000 members, 3 rounds)
//   directory_run_bench --stock [members]

#include "AccountSynchroniser.h"
#include "ApplyRun.h"
#include "BenchDirectory.h"
#include "BenchPanes.h"
#include "BenchStats.h"
#include "DirectoryClient.h"
#include "DirectoryImportRun.h"
#include "ProgramVersion.h"
#include "DirectoryKind.h"
#include "DirectoryRecordMap.h"
#include "EngineRows.h"
#include "RecUser.h"
#include "SlapdTestServer.h"
#include "SourceRecords.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

long PeakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// User plus system CPU time of the process so far: under a loaded host a
// steadier figure than the wall clock.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Report(double seconds, double cpuBefore)
{
    std::printf("seconds=%.3f cpu=%.3f peak_kb=%ld\n", seconds, CpuSeconds() - cpuBefore, PeakRssKb());
}

// Child: the whole run against the server into the database; `stock`
// names how the stock directory's group is read ("memberof" or "values").
int ChildRun(const QString& server, const QString& database, const QString& stock = QString())
{
    CountingPane memo1, memo2;
    PrintedMessages messages;
    RunOptions options;
    options.Limit = BlockLimit::Off();
    DirectoryImportRun run(memo1, memo2, messages, options);
    if (!stock.isEmpty()) {
        DirectorySettings settings;
        settings.Kind = DirectoryKind::OpenLdap;
        settings.Group = QStringLiteral("CN=VelmoraUsers,CN=Users,DC=example,DC=test");
        settings.MemberOf = stock == QLatin1String("memberof");
        run.SetDirectorySettings(settings);
    }
    QElapsedTimer clock;
    const double cpu = CpuSeconds();
    clock.start();
    run.Execute(DirectoryRunFields{VersionCaption(), server, SlapdTestServer::ReaderDn(),
                                   QStringLiteral("reader"), BenchBaseDn, database});
    Report(clock.elapsed() / 1000.0, cpu);
    return 0;
}

// Child: the database work alone: the run's own plan, apply and journal, on
// records built beforehand.
int ChildDatabase(int members, const QString& database)
{
    SourceRecords records;
    for (int i = 0; i < members; ++i)
        records.Append(MemberRecord(i), QString::number(i));
    CountingPane memo1, memo2;
    PrintedMessages messages;
    RunOptions options;
    options.Limit = BlockLimit::Off();
    AccountSynchroniser synchroniser(SynchroniserPolicy::Directory);
    QElapsedTimer clock;
    const double cpu = CpuSeconds();
    clock.start();
    ApplyRun run(synchroniser, memo1, memo2, options);
    if (!run.OpenDatabase(database, messages) || run.Apply(records, {}).Outcome != RunOutcome::Done)
        return 1;
    synchroniser.CloseUserDatabase();
    Report(clock.elapsed() / 1000.0, cpu);
    return 0;
}

// Child: nothing but the libraries loaded, for the baseline of peak memory.
int ChildIdle(const QString& server)
{
    DirectoryClient client;
    client.SetTargetHost(server);
    AccountSynchroniser synchroniser(SynchroniserPolicy::Directory);
    Report(0, 0);
    return 0;
}

struct Figures {
    double seconds = 0;
    double cpu = 0;
    long peakKb = 0;
};

Figures RunChild(const QStringList& arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        throw std::runtime_error(("child failed: " + arguments.join(u' ')).toStdString());
    Figures figures;
    const QByteArray out = child.readAllStandardOutput();
    const qsizetype report = out.lastIndexOf("seconds=");
    if (report < 0
        || std::sscanf(out.constData() + report, "seconds=%lf cpu=%lf peak_kb=%ld", &figures.seconds, &figures.cpu,
                       &figures.peakKb)
               != 3)
        throw std::runtime_error(("no figures from: " + arguments.join(u' ')).toStdString());
    return figures;
}

double TimeLdapsearch(const SlapdTestServer& slapd, const QString& output)
{
    QList<QByteArray> attributes;
    for (const char* name : RequestedAttributeNames)
        attributes << QByteArray(name);
    return TimeLdapsearch(slapd.Uri(), DirectoryMembersFilter(BenchBaseDn), attributes, output);
}

// What one pass (the first run, or the second) measured, a sample a round.
struct PassSamples {
    Samples run;     // the run into a database with the journal
    Samples bare;    // the same run into a database without it
    Samples runCpu;  // their CPU times
    Samples bareCpu;
    Samples engine;    // SQLite alone writing the journaled run's rows
    Samples floor;     // ldapsearch + SQLite alone: what the project does not control
    Samples database;  // the project's own plan, apply and journal on records built beforehand
    Samples runPeakMb;
    Samples databasePeakMb;
};

QString NewDatabase(const QTemporaryDir& dir, const QString& name, bool withJournal)
{
    const QString path = dir.filePath(name);
    QFile::remove(path);
    CreateSqliteUserDatabase(path);
    if (!withJournal)
        ExecuteSqlite(path, QStringLiteral("DROP TABLE velmora_run_changes;\nDROP TABLE velmora_runs;\n"
                                           "DROP TABLE velmora_journal_layout;\n"));
    return path;
}

// One round: both passes, the runs with and without the journal in the
// order `withFirst` says (alternating from round to round, so that neither
// always meets the host's page cache as the other left it), each beside
// SQLite alone writing the same rows.
void MeasureRound(const SlapdTestServer& slapd, const QTemporaryDir& dir, int members, const QStringList& reference,
                  bool withFirst, double ldapsearch, PassSamples (&passes)[2])
{
    const QString with = NewDatabase(dir, QStringLiteral("run.sqlite"), true);
    const QString without = NewDatabase(dir, QStringLiteral("without-journal.sqlite"), false);
    const QString engine = NewDatabase(dir, QStringLiteral("engine.sqlite"), true);
    const QString alone = NewDatabase(dir, QStringLiteral("database-alone.sqlite"), true);
    for (int pass = 0; pass < 2; ++pass) {
        PassSamples& samples = passes[pass];
        for (const bool journaled : {withFirst, !withFirst}) {
            const Figures run = RunChild({QStringLiteral("--run"), slapd.HostPort(), journaled ? with : without});
            (journaled ? samples.run : samples.bare).Add(run.seconds);
            (journaled ? samples.runCpu : samples.bareCpu).Add(run.cpu);
            if (journaled)
                samples.runPeakMb.Add(run.peakKb / 1024.0);
        }
        const double written = WriteRunRowsInChild(reference[0], reference[1], pass, engine);
        samples.engine.Add(written);
        samples.floor.Add(ldapsearch + written);
        const Figures database = RunChild({QStringLiteral("--database"), QString::number(members), alone});
        samples.database.Add(database.seconds);
        samples.databasePeakMb.Add(database.peakKb / 1024.0);
    }
}

void PrintPass(const char* what, const PassSamples& samples, const Samples& ldapsearch, double idleMb, qint64 textBytes)
{
    std::printf("\n%s\n", what);
    std::printf("  run with the journal: %s s\n", samples.run.Text().c_str());
    std::printf("  run without the journal: %s s\n", samples.bare.Text().c_str());
    std::printf("  SQLite alone writing the journaled run's rows: %s s\n", samples.engine.Text().c_str());
    std::printf("  the project's database work alone (plan, apply, journal): %s s\n", samples.database.Text().c_str());
    const double peakMb = samples.runPeakMb.Median();
    std::printf("  peak %.1f MB, %.1f MB above the baseline = %.2fx the text (database work alone %.1f MB)\n", peakMb,
                peakMb - idleMb, (peakMb - idleMb) * 1024 * 1024 / textBytes, samples.databasePeakMb.Median());
    PrintRatioVerdict("  run against its floor (ldapsearch + SQLite alone)", samples.run, samples.floor, 1.1);
    Samples projectFloor;
    for (std::size_t i = 0; i < samples.database.Count(); ++i)
        projectFloor.Add(ldapsearch.At(i) + samples.database.At(i));
    PrintRatio("  run against ldapsearch + the project's database work alone", samples.run, projectFloor);
    std::printf("\n");
}

int Main(int members, int rounds)
{
    QTemporaryDir dir;
    QElapsedTimer clock;
    clock.start();
    SlapdTestServer slapd;
    StartMemberDirectory(slapd, dir, members);
    std::printf("members: %d; slapadd and start: %.1f s; host load at the start: %s\n", members,
                clock.elapsed() / 1000.0, HostLoad().c_str());

    const QString resultLdif = dir.filePath(QStringLiteral("result.ldif"));
    TimeLdapsearch(slapd, resultLdif);
    const qint64 textBytes = QFileInfo(resultLdif).size();
    const Figures idle = RunChild({QStringLiteral("--idle"), slapd.HostPort()});

    // A reference pair of runs, not timed: the rows SQLite alone writes again.
    const QString reference = NewDatabase(dir, QStringLiteral("reference.sqlite"), true);
    const QString referenceCreated = dir.filePath(QStringLiteral("reference-created.sqlite"));
    RunChild({QStringLiteral("--run"), slapd.HostPort(), reference});
    QFile::copy(reference, referenceCreated);
    RunChild({QStringLiteral("--run"), slapd.HostPort(), reference});

    Samples ldapsearch;
    PassSamples passes[2];
    for (int round = 0; round < rounds; ++round) {
        ldapsearch.Add(TimeLdapsearch(slapd, QProcess::nullDevice()));
        MeasureRound(slapd, dir, members, {referenceCreated, reference}, round % 2 == 0,
                     ldapsearch.At(std::size_t(round)), passes);
    }

    std::printf("entries' text (ldapsearch LDIF of the result): %.1f MB\n", textBytes / 1e6);
    std::printf("ldapsearch, paged, to /dev/null: %s s\n", ldapsearch.Text().c_str());
    std::printf("process baseline (libraries loaded): %.1f MB\n", idle.peakKb / 1024.0);
    PrintPass("first run (every account created):", passes[0], ldapsearch, idle.peakKb / 1024.0, textBytes);
    PrintPass("second run (every account updated):", passes[1], ldapsearch, idle.peakKb / 1024.0, textBytes);
    PrintRatioVerdict("journal cost, first run (every account created)", passes[0].run, passes[0].bare, 1.25);
    PrintRatio("journal cost, second run (every account updated)", passes[1].run, passes[1].bare);
    std::printf("\n");
    PrintRatio("journal cost in CPU time, first run", passes[0].runCpu, passes[0].bareCpu);
    std::printf("\n");
    PrintRatio("journal cost in CPU time, second run", passes[1].runCpu, passes[1].bareCpu);
    std::printf("\nhost load at the end: %s\n", HostLoad().c_str());
    return 0;
}

void StartStockMemberDirectory(SlapdTestServer& slapd, const QTemporaryDir& dir, int members)
{
    const QString path = dir.filePath(QStringLiteral("stock.ldif"));
    QFile ldif(path);
    if (!ldif.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the LDIF");
    const QByteArray group = "CN=VelmoraUsers,CN=Users,DC=example,DC=test";
    ldif.write(
        "dn: DC=example,DC=test\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
        "o: Example\n\ndn: CN=Users,DC=example,DC=test\nobjectClass: organizationalRole\ncn: Users\n\n"
        "dn: CN=Directory Reader,CN=Users,DC=example,DC=test\nobjectClass: inetOrgPerson\n"
        "cn: Directory Reader\nsn: Reader\nuserPassword: reader\n\n");
    // slapadd passes the overlay by: each person carries the memberOf it keeps.
    for (int i = 0; i < members; ++i) {
        QByteArray person = StockMemberLdif(i);
        person.chop(1);
        ldif.write(person + "memberOf: " + group + "\n\n");
    }
    ldif.write("dn: " + group + "\nobjectClass: groupOfNames\ncn: VelmoraUsers\n");
    for (int i = 0; i < members; ++i)
        ldif.write(QStringLiteral("member: uid=m%1,CN=Users,DC=example,DC=test\n")
                       .arg(i, 6, 10, QLatin1Char('0'))
                       .toUtf8());
    ldif.write("\n");
    ldif.close();
    SlapdTestServer::Settings settings;
    settings.stockSchema = true;
    settings.memberOf = true;
    slapd.Start(path, settings);
}

int StockMain(int members)
{
    QTemporaryDir dir;
    SlapdTestServer slapd;
    StartStockMemberDirectory(slapd, dir, members);
    const DirectoryRecordMap map(RulesOf(DirectoryKind::OpenLdap), AttributeSettings(), 0);
    std::vector<double> searches;
    std::vector<double> engine;
    std::vector<double> database;
    std::vector<double> byMemberOf;
    std::vector<double> byValues;
    for (int i = 0; i < 3; ++i) {
        searches.push_back(TimeLdapsearch(slapd.Uri(), RulesOf(DirectoryKind::OpenLdap).PersonFilter,
                                          map.Attributes()));
        const QString prefix = dir.filePath(QStringLiteral("%1-").arg(i));
        for (const QString& name : {QStringLiteral("db"), QStringLiteral("memberof"), QStringLiteral("values"),
                                    QStringLiteral("engine")})
            CreateSqliteUserDatabase(prefix + name);
        database.push_back(
            RunChild({QStringLiteral("--database"), QString::number(members), prefix + QStringLiteral("db")}).seconds);
        byMemberOf.push_back(RunChild({QStringLiteral("--run"), slapd.HostPort(), prefix + QStringLiteral("memberof"),
                                       QStringLiteral("memberof")})
                                 .seconds);
        // SQLite alone writing the rows that run left: the floor's database part.
        const QString written = prefix + QStringLiteral("memberof");
        engine.push_back(WriteRunRowsInChild(written, written, 0, prefix + QStringLiteral("engine")));
        byValues.push_back(RunChild({QStringLiteral("--run"), slapd.HostPort(), prefix + QStringLiteral("values"),
                                     QStringLiteral("values")})
                               .seconds);
    }
    const double floor = Median(searches) + Median(engine);
    std::printf("stock OpenLDAP, %d inetOrgPerson members, first runs, medians of 3 (spread):\n", members);
    std::printf("floor: ldapsearch %.2f s (%.2f) + SQLite alone writing the run's rows %.2f s (%.2f) = %.2f s\n",
                Median(searches), Spread(searches), Median(engine), Spread(engine), floor);
    std::printf("the project's own database work alone (plan, apply, journal): %.2f s (%.2f)\n", Median(database),
                Spread(database));
    const auto verdict = [floor](const char* what, const std::vector<double>& runs, double goal) {
        const double ratio = Median(runs) / floor;
        std::printf("%s: %.2f s (%.2f) = %.2fx the floor; goal <= %.2fx: %s\n", what, Median(runs), Spread(runs), ratio,
                    goal, ratio <= goal ? "met" : "MISSED");
    };
    verdict("MemberOf=yes (one memberOf= search)", byMemberOf, 1.1);
    verdict("default (the group's own member values)", byValues, 1.5);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    try {
        if (arguments.value(0) == QStringLiteral("--run"))
            return ChildRun(arguments.value(1), arguments.value(2), arguments.value(3));
        if (arguments.value(0) == QStringLiteral("--stock"))
            return StockMain(arguments.size() < 2 ? 100000 : arguments.value(1).toInt());
        if (arguments.value(0) == QStringLiteral("--database"))
            return ChildDatabase(arguments.value(1).toInt(), arguments.value(2));
        if (arguments.value(0) == QLatin1String(EngineChildFlag))
            return RunEngineChild(arguments.mid(1));
        if (arguments.value(0) == QStringLiteral("--idle"))
            return ChildIdle(arguments.value(1));
        const int members =
            arguments.isEmpty() || arguments.value(0).startsWith(u'-') ? 100000 : arguments.value(0).toInt();
        const qsizetype rounds = arguments.indexOf(QStringLiteral("--rounds"));
        return Main(members, rounds < 0 ? 3 : std::max(1, arguments.value(rounds + 1).toInt()));
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return 1;
}
