// velmora-sync beside the run layer it drives: the directory run of N members
// of VelmoraUsers from a private slapd and the workbook run of an N-row staff
// list, each into a new SQLite file (first run: every account created) and
// again (second run: every account updated). Each run is one child process
// timed from here: velmora-sync with its panes to a file, and this program's
// own child running the same run through the run layer with its panes
// discarded. Both pay for process start-up alike; the difference is what the
// command adds. Then velmora-sync's workbook runs into a PostgreSQL database
// (a private server on 127.0.0.1, fsync on) beside the same runs into SQLite.
//
//   velmora_sync_bench [--members N] [--rows N] [--repeat R]   (100000, 100000, 3)

#include "DirectoryImportRun.h"
#include "ProgramVersion.h"
#include "SlapdTestServer.h"
#include "SpreadsheetImportRun.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

const QString BaseDn = QStringLiteral("DC=example,DC=test");
const QByteArray ReaderPassword = "bench-reader";

class DiscardedPane : public LogPane {
public:
    void AppendLine(const QString&) override {}
};

class PrintedMessages : public MessageNotifier {
public:
    void ShowMessage(const QString& text) override { throw VelmoraError(text); }
};

// The domain: the suffix, CN=Users, the reader and `members` members.
void WriteDirectory(const QString& path, int members)
{
    QFile ldif(path);
    if (!ldif.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the LDIF");
    ldif.write("dn: " + BaseDn.toUtf8() + "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
               "o: Example\n\ndn: CN=Users," + BaseDn.toUtf8() + "\nobjectClass: container\ncn: Users\n\n"
               "dn: " + SlapdTestServer::ReaderDn().toUtf8() + "\nobjectClass: user\ncn: Directory Reader\n"
               "sn: Reader\nuserPassword: " + ReaderPassword + "\n\n");
    for (int i = 0; i < members; ++i) {
        const QByteArray n = QByteArray::number(i).rightJustified(6, '0');
        ldif.write("dn: CN=Person " + n + ",CN=Users," + BaseDn.toUtf8() + "\nobjectClass: user\ncn: Person " + n
                   + "\nobjectCategory: user\nmemberOf: CN=VelmoraUsers,CN=Users," + BaseDn.toUtf8()
                   + "\nsAMAccountName: p" + n + "\ngivenName: Given" + n + "\nsn: Family" + n + "\ndisplayName: Given"
                   + n + " Family" + n + "\nuserAccountControl: " + (i % 10 == 9 ? "514" : "512")
                   + "\ndepartment: Department " + QByteArray::number(i % 150) + "\ntitle: Title "
                   + QByteArray::number(i % 30) + "\nmail: p" + n + "@example.test\ntelephoneNumber: +1 555 " + n
                   + "\n\n");
    }
}

// Child: one run through the run layer, as a window starts it.
int ChildRun(const QStringList& arguments)
{
    DiscardedPane memo1;
    DiscardedPane memo2;
    PrintedMessages messages;
    if (arguments[0] == QLatin1String("directory")) {
        DirectoryImportRun run(memo1, memo2, messages);
        run.Execute(DirectoryRunFields{VersionCaption(), arguments[1], SlapdTestServer::ReaderDn(),
                                       QString::fromUtf8(ReaderPassword), BaseDn, arguments[2]});
    } else {
        SpreadsheetImportRun(memo1, memo2, messages).Execute(arguments[1], arguments[2]);
    }
    return 0;
}

// Seconds of CPU (user and system) of the children that have ended.
double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

// One child process to its end: its wall time and its CPU time, which a
// machine shared with others disturbs far less.
Timing TimeProcess(const QString& program, const QStringList& arguments, const QString& output)
{
    QProcess process;
    process.setStandardOutputFile(output);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double cpuBefore = ChildrenCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(("failed: " + program + u' ' + arguments.join(u' ')).toStdString());
    return Timing{double(clock.elapsed()) / 1000.0, ChildrenCpuSeconds() - cpuBefore};
}

qint64 CountLines(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

double Median(const std::vector<Timing>& timings, double Timing::*part)
{
    std::vector<double> values;
    for (const Timing& timing : timings)
        values.push_back(timing.*part);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Source {
    const char* name;
    QStringList command;   // velmora-sync's arguments before --database
    QStringList runLayer;  // this program's child arguments before the database
};

// Both ways, first and second run each, repeat times in turn; prints medians.
void Compare(const Source& source, const QString& program, const QTemporaryDir& dir, int repeat)
{
    std::vector<Timing> timings[2][2];  // [command?][second run?]
    const QString output = dir.filePath(QStringLiteral("panes.txt"));
    qint64 lines = 0;
    for (int r = 0; r < repeat; ++r) {
        for (int way = 0; way < 2; ++way) {
            const QString database =
                dir.filePath(QStringLiteral("%1-%2-%3.sqlite").arg(QLatin1String(source.name)).arg(way).arg(r));
            CreateSqliteUserDatabase(database);
            for (int pass = 0; pass < 2; ++pass) {
                if (way == 1) {
                    timings[1][pass].push_back(TimeProcess(
                        program, source.command + QStringList{QStringLiteral("--database"), database}, output));
                    lines = CountLines(output);
                } else {
                    timings[0][pass].push_back(TimeProcess(QCoreApplication::applicationFilePath(),
                                                           source.runLayer + QStringList{database},
                                                           QProcess::nullDevice()));
                }
            }
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (double Timing::*part : {&Timing::cpu, &Timing::wall}) {
            const double layer = Median(timings[0][pass], part);
            const double command = Median(timings[1][pass], part);
            std::printf("%s, %s run, %s: run layer %.2f s, velmora-sync %.2f s (%+.1f %%)\n", source.name,
                        pass == 0 ? "first (create)" : "second (update)", part == &Timing::cpu ? "CPU" : "wall", layer,
                        command, 100.0 * (command - layer) / layer);
        }
    }
    std::printf("%s: velmora-sync wrote %lld lines (%.1f MB) in its last run\n", source.name,
                static_cast<long long>(lines), double(QFile(output).size()) / 1e6);
    std::fflush(stdout);
}

// velmora-sync's first and second run of the workbook into a new database of
// each engine, repeat times in turn; prints medians and PostgreSQL's ratio.
void CompareEngines(const QString& workbook, const QString& program, const QTemporaryDir& dir, int repeat)
{
    PostgresTestServer server;
    server.Start();
    std::vector<Timing> timings[2][2];  // [postgresql?][second run?]
    for (int r = 0; r < repeat; ++r) {
        for (int engine = 0; engine < 2; ++engine) {
            QString database;
            if (engine == 0) {
                database = dir.filePath(QStringLiteral("engines-%1.sqlite").arg(r));
                CreateSqliteUserDatabase(database);
            } else {
                const QString name = QStringLiteral("engines%1").arg(r);
                server.CreateDatabase(name);
                database = server.Uri(name);
            }
            for (int pass = 0; pass < 2; ++pass) {
                timings[engine][pass].push_back(TimeProcess(program,
                                                            {QStringLiteral("workbook"), QStringLiteral("--input"),
                                                             workbook, QStringLiteral("--database"), database},
                                                            QProcess::nullDevice()));
            }
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        const double sqlite = Median(timings[0][pass], &Timing::wall);
        const double postgresql = Median(timings[1][pass], &Timing::wall);
        std::printf("workbook into each engine, %s run, wall: SQLite %.2f s, PostgreSQL %.2f s (%.2f x)\n",
                    pass == 0 ? "first (create)" : "second (update)", sqlite, postgresql, postgresql / sqlite);
    }
    std::fflush(stdout);
}

int Main(int members, int rows, int repeat)
{
    const QString program = QStringLiteral(VELMORA_SYNC_PROGRAM);
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath(QStringLiteral("password"));
    {
        QFile file(passwordFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(ReaderPassword + '\n') < 0)
            throw std::runtime_error("cannot write the password file");
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    std::printf("median of %d; every run a new process, panes of velmora-sync to a file\n", repeat);
    std::fflush(stdout);

    const QString workbook = dir.filePath(QStringLiteral("staff.xlsx"));
    RunToEnd(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral(VELMORA_SOURCE_DIR "/bench/spreadsheet_run_workbook.py"), workbook, QString::number(rows)},
             {}, 600000);
    Compare({"workbook",
             {QStringLiteral("workbook"), QStringLiteral("--input"), workbook},
             {QStringLiteral("--child"), QStringLiteral("workbook"), workbook}},
            program, dir, repeat);

    const QString ldif = dir.filePath(QStringLiteral("members.ldif"));
    WriteDirectory(ldif, members);
    SlapdTestServer slapd;
    slapd.Start(ldif);
    Compare({"directory",
             {QStringLiteral("directory"), QStringLiteral("--server"), slapd.HostPort(), QStringLiteral("--base-dn"),
              BaseDn, QStringLiteral("--login"), SlapdTestServer::ReaderDn(), QStringLiteral("--password-file"),
              passwordFile},
             {QStringLiteral("--child"), QStringLiteral("directory"), slapd.HostPort()}},
            program, dir, repeat);
    CompareEngines(workbook, program, dir, repeat);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    int members = 100000;
    int rows = 100000;
    int repeat = 3;
    try {
        if (arguments.value(0) == QLatin1String("--child"))
            return ChildRun(arguments.mid(1));
        for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
            const int value = arguments[i + 1].toInt();
            if (arguments[i] == QLatin1String("--members"))
                members = value;
            else if (arguments[i] == QLatin1String("--rows"))
                rows = value;
            else if (arguments[i] == QLatin1String("--repeat"))
                repeat = std::max(1, value);
        }
        return Main(members, rows, repeat);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
