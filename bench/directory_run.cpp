// The directory run end to end: N members of VelmoraUsers from a private slapd
// into a new SQLite user database (first run: every account created) and
// again (second run: every account updated), beside `ldapsearch` of the same
// paged search into /dev/null and the database work alone (the same records
// through the run's plan, apply and journal, without any directory). Each measured part runs in a child process
// of its own, so that its peak memory is its own. The same two runs into a
// database without the run journal's tables tell what the journal costs.
//
// With --stock: the same members as inetOrgPerson people (uid logins) of a
// groupOfNames in a stock slapd with the memberof overlay, run as the
// OpenLDAP kind both ways (one memberOf= search; the group's own member
// values), each beside its floor: ldapsearch of the same people with one
// search plus the database work alone; medians of 3, first runs.
//
//   directory_run_bench [members]        (default 100000)
//   directory_run_bench --stock [members]

#include "AccountSynchroniser.h"
#include "ApplyRun.h"
#include "BenchDirectory.h"
#include "BenchPanes.h"
#include "DirectoryClient.h"
#include "DirectoryImportRun.h"
#include "ProgramVersion.h"
#include "DirectoryKind.h"
#include "DirectoryRecordMap.h"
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

void Report(double seconds)
{
    std::printf("seconds=%.3f peak_kb=%ld\n", seconds, PeakRssKb());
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
    clock.start();
    run.Execute(DirectoryRunFields{VersionCaption(), server, SlapdTestServer::ReaderDn(),
                                   QStringLiteral("reader"), BenchBaseDn, database});
    Report(clock.elapsed() / 1000.0);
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
    clock.start();
    ApplyRun run(synchroniser, memo1, memo2, options);
    if (!run.OpenDatabase(database, messages) || run.Apply(records, {}).Outcome != RunOutcome::Done)
        return 1;
    synchroniser.CloseUserDatabase();
    Report(clock.elapsed() / 1000.0);
    return 0;
}

// Child: nothing but the libraries loaded, for the baseline of peak memory.
int ChildIdle(const QString& server)
{
    DirectoryClient client;
    client.SetTargetHost(server);
    AccountSynchroniser synchroniser(SynchroniserPolicy::Directory);
    Report(0);
    return 0;
}

struct Figures {
    double seconds = 0;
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
    std::sscanf(out.constData(), "seconds=%lf peak_kb=%ld", &figures.seconds, &figures.peakKb);
    return figures;
}

double TimeLdapsearch(const SlapdTestServer& slapd, const QString& output)
{
    QList<QByteArray> attributes;
    for (const char* name : RequestedAttributeNames)
        attributes << QByteArray(name);
    return TimeLdapsearch(slapd.Uri(), DirectoryMembersFilter(BenchBaseDn), attributes, output);
}

int Main(int members)
{
    QTemporaryDir dir;
    QElapsedTimer clock;
    clock.start();
    SlapdTestServer slapd;
    StartMemberDirectory(slapd, dir, members);
    std::printf("members: %d; slapadd and start: %.1f s\n", members, clock.elapsed() / 1000.0);

    const QString resultLdif = dir.filePath(QStringLiteral("result.ldif"));
    TimeLdapsearch(slapd, resultLdif);
    const qint64 textBytes = QFileInfo(resultLdif).size();
    std::vector<double> searches;
    for (int i = 0; i < 3; ++i)
        searches.push_back(TimeLdapsearch(slapd, QProcess::nullDevice()));
    const double ldapsearch = Median(searches);

    const Figures idle = RunChild({QStringLiteral("--idle"), slapd.HostPort()});

    const QString dbOnly = dir.filePath(QStringLiteral("db-only.sqlite"));
    CreateSqliteUserDatabase(dbOnly);
    const Figures dbCreate = RunChild({QStringLiteral("--database"), QString::number(members), dbOnly});
    const Figures dbUpdate = RunChild({QStringLiteral("--database"), QString::number(members), dbOnly});

    const QString runDb = dir.filePath(QStringLiteral("run.sqlite"));
    CreateSqliteUserDatabase(runDb);
    const Figures runCreate = RunChild({QStringLiteral("--run"), slapd.HostPort(), runDb});
    const Figures runUpdate = RunChild({QStringLiteral("--run"), slapd.HostPort(), runDb});

    const QString bareDb = dir.filePath(QStringLiteral("without-journal.sqlite"));
    CreateSqliteUserDatabase(bareDb);
    ExecuteSqlite(bareDb, QStringLiteral("DROP TABLE velmora_run_changes;\nDROP TABLE velmora_runs;\n"
                                         "DROP TABLE velmora_journal_layout;\n"));
    const Figures bareCreate = RunChild({QStringLiteral("--run"), slapd.HostPort(), bareDb});
    const Figures bareUpdate = RunChild({QStringLiteral("--run"), slapd.HostPort(), bareDb});

    const double textMb = textBytes / 1e6;
    std::printf("entries' text (ldapsearch LDIF of the result): %.1f MB\n", textMb);
    std::printf("ldapsearch, paged, to /dev/null (median of 3): %.2f s\n", ldapsearch);
    std::printf("process baseline (libraries loaded): %.1f MB\n", idle.peakKb / 1024.0);
    auto line = [&](const char* what, const Figures& run, const Figures& db) {
        const double target = 2 * (ldapsearch + db.seconds);
        std::printf(
            "%s: run %.2f s (database alone %.2f s; target 2x(ldapsearch+database) = %.2f s: %s); "
            "peak %.1f MB, %.1f MB above baseline = %.2fx the text (database alone peak %.1f MB)\n",
            what, run.seconds, db.seconds, target, run.seconds <= target ? "met" : "MISSED", run.peakKb / 1024.0,
            (run.peakKb - idle.peakKb) / 1024.0, (run.peakKb - idle.peakKb) * 1024.0 / textBytes, db.peakKb / 1024.0);
    };
    line("first run (create)", runCreate, dbCreate);
    line("second run (update)", runUpdate, dbUpdate);
    auto floor = [&](const char* what, const Figures& run, const Figures& db) {
        std::printf("%s: run / (ldapsearch + database alone) = %.2f / %.2f = %.2fx\n", what, run.seconds,
                    ldapsearch + db.seconds, run.seconds / (ldapsearch + db.seconds));
    };
    floor("first run against its floor", runCreate, dbCreate);
    floor("second run against its floor", runUpdate, dbUpdate);
    auto journal = [](const char* what, const Figures& with, const Figures& without) {
        std::printf("journal cost, %s: %.2f s with it against %.2f s without = %.2fx\n", what, with.seconds,
                    without.seconds, with.seconds / without.seconds);
    };
    journal("first run (every account created)", runCreate, bareCreate);
    journal("second run (every account updated)", runUpdate, bareUpdate);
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
    std::vector<double> database;
    std::vector<double> byMemberOf;
    std::vector<double> byValues;
    for (int i = 0; i < 3; ++i) {
        searches.push_back(TimeLdapsearch(slapd.Uri(), RulesOf(DirectoryKind::OpenLdap).PersonFilter,
                                          map.Attributes()));
        const QString prefix = dir.filePath(QStringLiteral("%1-").arg(i));
        for (const QString& name : {QStringLiteral("db"), QStringLiteral("memberof"), QStringLiteral("values")})
            CreateSqliteUserDatabase(prefix + name);
        database.push_back(
            RunChild({QStringLiteral("--database"), QString::number(members), prefix + QStringLiteral("db")}).seconds);
        byMemberOf.push_back(RunChild({QStringLiteral("--run"), slapd.HostPort(), prefix + QStringLiteral("memberof"),
                                       QStringLiteral("memberof")})
                                 .seconds);
        byValues.push_back(RunChild({QStringLiteral("--run"), slapd.HostPort(), prefix + QStringLiteral("values"),
                                     QStringLiteral("values")})
                               .seconds);
    }
    const double floor = Median(searches) + Median(database);
    std::printf("stock OpenLDAP, %d inetOrgPerson members, first runs, medians of 3 (spread):\n", members);
    std::printf("floor: ldapsearch %.2f s (%.2f) + database alone %.2f s (%.2f) = %.2f s\n", Median(searches),
                Spread(searches), Median(database), Spread(database), floor);
    std::printf("MemberOf=yes (one memberOf= search): %.2f s (%.2f) = %.2fx the floor\n", Median(byMemberOf),
                Spread(byMemberOf), Median(byMemberOf) / floor);
    std::printf("default (the group's own member values): %.2f s (%.2f) = %.2fx the floor\n", Median(byValues),
                Spread(byValues), Median(byValues) / floor);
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
        if (arguments.value(0) == QStringLiteral("--idle"))
            return ChildIdle(arguments.value(1));
        return Main(arguments.isEmpty() ? 100000 : arguments.value(0).toInt());
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return 1;
}
