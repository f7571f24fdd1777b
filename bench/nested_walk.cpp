// The walk of nested groups against the one search for the same people: N
// members (default 100,000) in a private slapd, placed in 1,000 team groups of
// N/1,000 under 10 division groups under VelmoraUsers (two levels below it);
// each member also carries memberOf VelmoraUsers, so the one search of a
// default run finds the same people. Both go through the whole run into a new
// SQLite file (first run: every account created), in child processes of their
// own; the walk's reading alone is shown beside the one search's reading.
// Then the same directory on Debian's stock schemas (inetOrgPerson people,
// groupOfNames groups): the walk's reading beside ldapsearch reading the same
// people with one search, medians of 3 with their spread, on both schemas.
// Each is measured once a round, the walk and the search in turns (the order
// alternating from round to round), and judged on the medians.
//
//   nested_walk_bench [members] [--rounds R]      (default 3 rounds)

#include "BenchDirectory.h"
#include "BenchPanes.h"
#include "BenchStats.h"
#include "DirectoryClient.h"
#include "DirectoryEntries.h"
#include "DirectoryImportRun.h"
#include "ProgramVersion.h"
#include "DirectoryKind.h"
#include "DirectoryRecordMap.h"
#include "GroupMembers.h"
#include "SlapdTestServer.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr int Divisions = 10;
constexpr int Teams = 1000;
const QString TopGroup = QStringLiteral("CN=VelmoraUsers,CN=Users,DC=example,DC=test");

QByteArray TeamDn(int team)
{
    return QStringLiteral("CN=Team %1,CN=Users,DC=example,DC=test").arg(team, 4, 10, QLatin1Char('0')).toUtf8();
}

QByteArray DivisionDn(int division)
{
    return QStringLiteral("CN=Division %1,CN=Users,DC=example,DC=test").arg(division).toUtf8();
}

QByteArray StockMemberDn(int i)
{
    return QStringLiteral("uid=m%1,CN=Users,DC=example,DC=test").arg(i, 6, 10, QLatin1Char('0')).toUtf8();
}

// The same shape on the stock schemas: people with uid, groupOfNames groups.
void StartStockNestedDirectory(SlapdTestServer& slapd, const QTemporaryDir& dir, int members)
{
    const QString path = dir.filePath(QStringLiteral("stock.ldif"));
    QFile ldif(path);
    if (!ldif.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the LDIF");
    ldif.write(
        "dn: DC=example,DC=test\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
        "o: Example\n\ndn: CN=Users,DC=example,DC=test\nobjectClass: organizationalRole\ncn: Users\n\n"
        "dn: CN=Directory Reader,CN=Users,DC=example,DC=test\nobjectClass: inetOrgPerson\n"
        "cn: Directory Reader\nsn: Reader\nuserPassword: reader\n\n");
    for (int i = 0; i < members; ++i)
        ldif.write(StockMemberLdif(i));
    const int perTeam = (members + Teams - 1) / Teams;
    for (int team = 0; team < Teams; ++team) {
        ldif.write("dn: " + TeamDn(team) + "\nobjectClass: groupOfNames\ncn: Team\n");
        for (int i = team * perTeam; i < std::min(members, (team + 1) * perTeam); ++i)
            ldif.write("member: " + StockMemberDn(i) + "\n");
        ldif.write("\n");
    }
    for (int division = 0; division < Divisions; ++division) {
        ldif.write("dn: " + DivisionDn(division) + "\nobjectClass: groupOfNames\ncn: Division\n");
        for (int team = division; team < Teams; team += Divisions)
            ldif.write("member: " + TeamDn(team) + "\n");
        ldif.write("\n");
    }
    ldif.write("dn: " + TopGroup.toUtf8() + "\nobjectClass: groupOfNames\ncn: VelmoraUsers\n");
    for (int division = 0; division < Divisions; ++division)
        ldif.write("member: " + DivisionDn(division) + "\n");
    ldif.write("\n");
    ldif.close();
    SlapdTestServer::Settings settings;
    settings.stockSchema = true;
    slapd.Start(path, settings);
}

void StartNestedDirectory(SlapdTestServer& slapd, const QTemporaryDir& dir, int members)
{
    const QString path = dir.filePath(QStringLiteral("nested.ldif"));
    QFile ldif(path);
    if (!ldif.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the LDIF");
    ldif.write(
        "dn: DC=example,DC=test\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
        "o: Example\n\ndn: CN=Users,DC=example,DC=test\nobjectClass: container\ncn: Users\n\n"
        "dn: CN=Directory Reader,CN=Users,DC=example,DC=test\nobjectClass: user\n"
        "cn: Directory Reader\nsn: Reader\nuserPassword: reader\n\n");
    for (int i = 0; i < members; ++i)
        ldif.write(MemberLdif(i));
    const int perTeam = (members + Teams - 1) / Teams;
    for (int team = 0; team < Teams; ++team) {
        ldif.write("dn: " + TeamDn(team) + "\nobjectClass: group\ncn: Team\n");
        for (int i = team * perTeam; i < std::min(members, (team + 1) * perTeam); ++i)
            ldif.write(QStringLiteral("member: CN=Member %1,CN=Users,DC=example,DC=test\n")
                           .arg(i, 6, 10, QLatin1Char('0'))
                           .toUtf8());
        ldif.write("\n");
    }
    for (int division = 0; division < Divisions; ++division) {
        ldif.write("dn: " + DivisionDn(division) + "\nobjectClass: group\ncn: Division\n");
        for (int team = division; team < Teams; team += Divisions)
            ldif.write("member: " + TeamDn(team) + "\n");
        ldif.write("\n");
    }
    ldif.write("dn: " + TopGroup.toUtf8() + "\nobjectClass: group\ncn: VelmoraUsers\n");
    for (int division = 0; division < Divisions; ++division)
        ldif.write("member: " + DivisionDn(division) + "\n");
    ldif.write("\n");
    ldif.close();
    SlapdTestServer::Settings settings;
    slapd.Start(path, settings);
}

// Child: one whole run, flat or walking, into a new database.
int ChildRun(const QString& server, const QString& database, bool nested)
{
    CountingPane memo1, memo2;
    PrintedMessages messages;
    RunOptions options;
    options.Limit = BlockLimit::Off();
    DirectoryImportRun run(memo1, memo2, messages, options);
    DirectorySettings settings;
    settings.Nested = nested;
    run.SetDirectorySettings(settings);
    QElapsedTimer clock;
    clock.start();
    const RunResult result = run.Execute(DirectoryRunFields{
        VersionCaption(), server, SlapdTestServer::ReaderDn(), BenchReaderPassword, BenchBaseDn, database});
    std::printf("seconds=%.3f created=%lld\n", clock.elapsed() / 1000.0, static_cast<long long>(result.Counts.Created));
    return 0;
}

// The attributes and the person rule of a kind's run.
MemberWalk KindWalk(DirectoryKind kind)
{
    MemberWalk walk;
    walk.PersonFilter = RulesOf(kind).PersonFilter;
    walk.Attributes = DirectoryRecordMap(RulesOf(kind), AttributeSettings(), 0).Attributes();
    return walk;
}

// Child: the reading alone.
int ChildRead(const QString& server, bool nested, DirectoryKind kind = DirectoryKind::Ad)
{
    DirectoryClient client;
    client.SetTargetHost(server);
    client.SetUserName(SlapdTestServer::ReaderDn());
    client.SetPassword(BenchReaderPassword);
    client.Connect();
    client.Bind();
    DirectoryEntries entries;
    QElapsedTimer clock;
    clock.start();
    if (nested)
        WalkGroupMembers(client, {TopGroup}, BenchBaseDn, KindWalk(kind), entries);
    else
        client.Search(BenchBaseDn, DirectoryMembersFilter(BenchBaseDn), entries);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu =
        usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("seconds=%.3f entries=%lld client_cpu=%.3f\n", clock.elapsed() / 1000.0,
                static_cast<long long>(entries.Count()), cpu);
    return 0;
}

QString Child(const QStringList& arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        throw std::runtime_error(child.readAllStandardError().toStdString());
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

// The walk's reading beside ldapsearch reading the same people with one
// search, three times each, alternating.
void CompareWithLdapsearch(const SlapdTestServer& slapd, const QString& mode, DirectoryKind kind, int members)
{
    const MemberWalk walk = KindWalk(kind);
    const QByteArray filter = kind == DirectoryKind::Ad ? DirectoryMembersFilter(BenchBaseDn) : walk.PersonFilter;
    std::vector<double> anchor;
    std::vector<double> walked;
    for (int i = 0; i < 3; ++i) {
        anchor.push_back(TimeLdapsearch(slapd.Uri(), filter, walk.Attributes));
        double seconds = 0;
        long long entries = 0;
        std::sscanf(qPrintable(Child({QStringLiteral("--child-read"), slapd.HostPort(), mode})),
                    "seconds=%lf entries=%lld", &seconds, &entries);
        if (entries != members)
            throw std::runtime_error("the walk did not find every member");
        walked.push_back(seconds);
    }
    std::printf("%s schema, %d members: walk %.3f s (spread %.3f), ldapsearch %.3f s (spread %.3f): %.2f x\n",
                kind == DirectoryKind::Ad ? "AD-shaped" : "stock", members, Median(walked), Spread(walked),
                Median(anchor), Spread(anchor), Median(walked) / Median(anchor));
}

// The seconds of a child's "seconds=... " line.
double ChildSeconds(const QString& line)
{
    double seconds = 0;
    if (std::sscanf(line.toUtf8().constData(), "seconds=%lf", &seconds) != 1)
        throw std::runtime_error("no seconds in: " + line.toStdString());
    return seconds;
}

// One round: the reading alone and the whole run, of the one search and of
// the walk, the order as `walkFirst` says.
void MeasureRound(const SlapdTestServer& slapd, const QTemporaryDir& dir, bool walkFirst, Samples (&reads)[2],
                  Samples (&runs)[2])
{
    const char* const modes[] = {"flat", "walk"};
    for (const int mode : {int(walkFirst), int(!walkFirst)}) {
        const QString line = Child({QStringLiteral("--child-read"), slapd.HostPort(), QLatin1String(modes[mode])});
        std::printf("read %s: %s\n", modes[mode], qPrintable(line));
        reads[mode].Add(ChildSeconds(line));
    }
    for (const int mode : {int(walkFirst), int(!walkFirst)}) {
        const QString database = dir.filePath(QStringLiteral("%1.sqlite").arg(QLatin1String(modes[mode])));
        QFile::remove(database);
        CreateSqliteUserDatabase(database);
        const QString line =
            Child({QStringLiteral("--child-run"), slapd.HostPort(), database, QLatin1String(modes[mode])});
        std::printf("run %s: %s\n", modes[mode], qPrintable(line));
        runs[mode].Add(ChildSeconds(line));
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    try {
        if (arguments.size() >= 5 && arguments[1] == QLatin1String("--child-run"))
            return ChildRun(arguments[2], arguments[3], arguments[4] == QLatin1String("walk"));
        if (arguments.size() >= 4 && arguments[1] == QLatin1String("--child-read"))
            return ChildRead(arguments[2], arguments[3] != QLatin1String("flat"),
                             arguments[3] == QLatin1String("walk-stock") ? DirectoryKind::OpenLdap
                                                                         : DirectoryKind::Ad);
        const int members = arguments.size() > 1 && !arguments[1].startsWith(u'-') ? arguments[1].toInt() : 100000;
        const qsizetype roundsAt = arguments.indexOf(QStringLiteral("--rounds"));
        const int rounds = roundsAt < 0 ? 3 : std::max(1, arguments.value(roundsAt + 1).toInt());
        QTemporaryDir dir;
        SlapdTestServer slapd;
        StartNestedDirectory(slapd, dir, members);
        std::printf("members=%d groups=%d (two levels below VelmoraUsers); host load: %s\n", members, Teams + Divisions,
                    HostLoad().c_str());
        Samples reads[2];  // the one search, the walk
        Samples runs[2];
        for (int round = 0; round < rounds; ++round)
            MeasureRound(slapd, dir, round % 2 == 1, reads, runs);
        std::printf("\nread, one search: %s s\nread, walk: %s s\nrun, one search: %s s\nrun, walk: %s s\n",
                    reads[0].Text().c_str(), reads[1].Text().c_str(), runs[0].Text().c_str(), runs[1].Text().c_str());
        PrintRatio("reading: the walk against the one search", reads[1], reads[0]);
        std::printf("\n");
        PrintRatioVerdict("run: the walk against the one search", runs[1], runs[0], 2.0);
        CompareWithLdapsearch(slapd, QStringLiteral("walk"), DirectoryKind::Ad, members);
        slapd.Stop();
        SlapdTestServer stock;
        StartStockNestedDirectory(stock, dir, members);
        CompareWithLdapsearch(stock, QStringLiteral("walk-stock"), DirectoryKind::OpenLdap, members);
        std::printf("host load at the end: %s\n", HostLoad().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nested_walk_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
