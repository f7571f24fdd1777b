// The metrics file for the node exporter's textfile collector: its text as a
// real parser of the format reads it, its name, and what velmora-sync
// leaves in the folder after runs that succeed, fail, or die while writing.

#include "RunMetrics.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

namespace {

// Paths the build passes in as compile definitions: the program under test, the Python script that
// parses metrics files, and the folder of workbook fixtures.
const QString Program = QStringLiteral(VELMORA_SYNC_PROGRAM);
const QString Parser = QStringLiteral(VELMORA_METRICS_PARSER);
const QString Fixtures = QStringLiteral(VELMORA_RUN_FIXTURES);

// crashed is true when a signal ended the process, and exitCode is then -1. err is standard error,
// decoded as UTF-8.
struct Finished {
    bool crashed = false;
    int exitCode = -1;
    QString err;
};

// limitFileBytes: the largest file the program may write (RLIMIT_FSIZE);
// past it the kernel ends the program with SIGXFSZ, as a crash would.
Finished RunSync(const QStringList& arguments, rlim_t limitFileBytes = RLIM_INFINITY)
{
    QProcess process;
    // The modifier runs in the child between fork and exec, so only velmora-sync gets the limit,
    // never the test. Both the soft and the hard limit are set. The default RLIM_INFINITY sets no
    // limit.
    process.setChildProcessModifier([limitFileBytes] {
        const rlimit limit{limitFileBytes, limitFileBytes};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    process.start(Program, arguments);
    // A run that does not start, or takes more than 120 s, throws, which fails the test instead of
    // leaving it waiting.
    if (!process.waitForStarted() || !process.waitForFinished(120000))
        throw std::runtime_error("velmora-sync did not run");
    Finished finished;
    finished.crashed = process.exitStatus() == QProcess::CrashExit;
    finished.exitCode = finished.crashed ? -1 : process.exitCode();
    finished.err = QString::fromUtf8(process.readAllStandardError());
    return finished;
}

// The families of a metrics file as prometheus_client's parser reads them;
// nothing when the parser is not installed.
std::optional<QJsonObject> Parse(const QString& path)
{
    QProcess parser;
    parser.start(QStringLiteral("/usr/bin/python3"), {Parser, path});
    if (!parser.waitForFinished(60000))
        throw std::runtime_error("the metrics parser did not run");
    // By the convention between this function and the script, exit 77 means the parser library is
    // missing; any other nonzero exit throws with the script's standard error. On success,
    // standard output is a JSON object keyed by family name.
    if (parser.exitCode() == 77)
        return std::nullopt;
    if (parser.exitCode() != 0)
        throw std::runtime_error("the metrics file does not parse: " + parser.readAllStandardError().toStdString());
    return QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
}

// The value of the family's sample whose labels include these.
double Value(const QJsonObject& families, const char* family, const QVariantMap& labels = {})
{
    // Returns the first sample whose labels include every given pair; the sample may carry more
    // labels. With no labels given, that is the first sample. Throwing when nothing matches makes
    // a missing metric fail the test instead of reading as 0.
    for (const QJsonValue sample : families.value(QLatin1String(family)).toObject().value(u"samples").toArray()) {
        const QVariantMap sampleLabels = sample.toObject().value(u"labels").toObject().toVariantMap();
        bool all = true;
        for (auto it = labels.begin(); it != labels.end(); ++it)
            all = all && sampleLabels.value(it.key()) == it.value();
        if (all)
            return sample.toObject().value(u"value").toDouble();
    }
    throw std::runtime_error(std::string("no sample of ") + family);
}

QStringList PromFiles(const QString& directory)
{
    // Sorted by name, so two listings of an unchanged folder compare equal, as the crash test
    // relies on.
    return QDir(directory).entryList({QStringLiteral("*.prom")}, QDir::Files, QDir::Name);
}

// A test whose file no parser can read back proves nothing: it is skipped.
#define REQUIRE_METRICS_PARSER()                                                             \
    do {                                                                                     \
        if (!Parse(QStringLiteral("/dev/null")))                                             \
            QSKIP("python3-prometheus-client is not installed (scripts/install-deps test)"); \
    } while (false)

double Seconds(const QDateTime& time)
{
    // Milliseconds to seconds with a fraction: 1766000012345 ms gives 1766000012.345.
    return double(time.toMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

class TestRunMetrics : public QObject {
    Q_OBJECT
private slots:
    void init();
    void TextParses_data();
    void TextParses();
    void FileNames();
    void CommandRunsWriteTheirSourcesFile();
    void TwoSourcesTwoFiles();
    void UnwritableFolder_data();
    void UnwritableFolder();
    void CrashWhileWritingLeavesTheOldFile();

private:
    QString NewDatabase(const QString& name);
    // Used after REQUIRE_METRICS_PARSER has found the parser, so a parser missing here is an
    // error, not a skip.
    QJsonObject Parsed(const QString& path);
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestRunMetrics::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

QString TestRunMetrics::NewDatabase(const QString& name)
{
    const QString path = dir_->filePath(name);
    CreateSqliteUserDatabase(path);
    return path;
}

QJsonObject TestRunMetrics::Parsed(const QString& path)
{
    const std::optional<QJsonObject> parsed = Parse(path);
    if (!parsed)
        throw std::runtime_error("python3-prometheus-client went away");
    return *parsed;
}

void TestRunMetrics::TextParses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("outcome");
    // When succeededBefore is true, an earlier "ok" run is written to the same folder before the
    // row's own run.
    QTest::addColumn<bool>("succeededBefore");

    QTest::newRow("applied run") << "directory"
                                 << "CN=VelmoraUsers,CN=Users,DC=example,DC=com"
                                 << "ok" << false;
    QTest::newRow("failed, never succeeded") << "workbook"
                                             << "/srv/staff.xlsx"
                                             << "failed" << false;
    QTest::newRow("refused after a success") << "directory"
                                             << "CN=A,DC=x"
                                             << "refused" << true;
    // A label value keeps backslashes, quotes, line feeds and UTF-8 as they are.
    QTest::newRow("a source the format must escape")
        << "workbook" << QStringLiteral("/srv/\"Sm\u00f8rrebr\u00f8d\"\\staff\nlist.xlsx") << "dry-run" << true;
}

void TestRunMetrics::TextParses()
{
    REQUIRE_METRICS_PARSER();
    QFETCH(QString, kind);
    QFETCH(QString, source);
    QFETCH(QString, outcome);
    QFETCH(bool, succeededBefore);

    // Start and end are 12.345 s apart, so the expected duration is exact.
    RunMetrics run{kind,
                   source,
                   QDateTime::fromMSecsSinceEpoch(1766000000000, Qt::UTC),
                   QDateTime::fromMSecsSinceEpoch(1766000012345, Qt::UTC),
                   outcome,
                   {}};
    // The checks below show that the first value is created, the fourth unchanged, the fifth
    // newly_blocked and the sixth skipped. The second, third and seventh are not checked here.
    run.Counts = {3, 4, 5, 6, 7, 8, 9};
    if (succeededBefore) {
        // Same kind and source give the same file, so the second write must carry this success
        // time forward: 1765000000500 ms reads back as 1765000000.5.
        RunMetrics earlier = run;
        earlier.Outcome = QStringLiteral("ok");
        earlier.Ended = QDateTime::fromMSecsSinceEpoch(1765000000500, Qt::UTC);
        WriteRunMetrics(dir_->path(), earlier);
    }
    const QString path = WriteRunMetrics(dir_->path(), run);
    // Exactly one file remains after both writes, so the second write replaced the first and left
    // no other file behind.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), QStringList{QFileInfo(path).fileName()});

    const QJsonObject families = *Parse(path);
    // Five families, all gauges with help text. Every sample's source and source_kind labels read
    // back unchanged, which covers the escaping row's quote, backslash, line feed and non-ASCII
    // letters.
    QCOMPARE(families.size(), 5);
    for (const QJsonValue family : families) {
        QCOMPARE(family.toObject().value(u"type").toString(), QStringLiteral("gauge"));
        QVERIFY(!family.toObject().value(u"help").toString().isEmpty());
        for (const QJsonValue sample : family.toObject().value(u"samples").toArray()) {
            const QJsonObject labels = sample.toObject().value(u"labels").toObject();
            QCOMPARE(labels.value(u"source").toString(), source);
            QCOMPARE(labels.value(u"source_kind").toString(), kind);
        }
    }
    QCOMPARE(Value(families, "velmora_sync_last_run_timestamp_seconds"), 1766000012.345);
    QCOMPARE(Value(families, "velmora_sync_run_duration_seconds"), 12.345);
    // Expected last success: this run's end when it is ok, otherwise the earlier run's end if one
    // was written, otherwise 0. "refused after a success" expects 1765000000.5, and "failed, never
    // succeeded" expects 0.
    const double success = outcome == QLatin1String("ok") ? 1766000012.345 : (succeededBefore ? 1765000000.5 : 0.0);
    QCOMPARE(Value(families, "velmora_sync_last_success_timestamp_seconds"), success);
    // MetricsOutcomes gives one sample each; only the run's own outcome is expected as true (1),
    // the others as 0.
    for (const char* each : MetricsOutcomes)
        QCOMPARE(Value(families, "velmora_sync_last_run_outcome", {{"outcome", each}}), outcome == QLatin1String(each));
    QCOMPARE(Value(families, "velmora_sync_changes", {{"kind", "created"}}), 3.0);
    QCOMPARE(Value(families, "velmora_sync_changes", {{"kind", "unchanged"}}), 6.0);
    QCOMPARE(Value(families, "velmora_sync_changes", {{"kind", "newly_blocked"}}), 7.0);
    QCOMPARE(Value(families, "velmora_sync_changes", {{"kind", "skipped"}}), 8.0);
    // Reads the success time back from the file's bytes. No value is expected when the parsed
    // success is 0.
    const std::optional<QDateTime> read = LastSuccessIn(FileBytes(path));
    QCOMPARE(read.has_value(), success > 0);
    if (read)
        QCOMPARE(Seconds(*read), success);
}

void TestRunMetrics::FileNames()
{
    const QString group = QStringLiteral("CN=VelmoraUsers,CN=Users,DC=example,DC=com");
    const QString name = MetricsFileName(QStringLiteral("directory"), group);
    // The same kind and source always give the same name. The pattern shows the source lowercased,
    // with its other characters turned into hyphens, followed by eight hex digits.
    QCOMPARE(MetricsFileName(QStringLiteral("directory"), group), name);
    QVERIFY2(QRegularExpression(QStringLiteral("^velmora-sync-directory-cn-velmorausers-cn-users-dc-example-dc-com-"
                                               "[0-9a-f]{8}\\.prom$"))
                 .match(name)
                 .hasMatch(),
             qPrintable(name));
    // Sources a file name cannot tell apart by their letters alone.
    QVERIFY(MetricsFileName(QStringLiteral("directory"), QStringLiteral("CN=A B,DC=x"))
            != MetricsFileName(QStringLiteral("directory"), QStringLiteral("CN=A-B,DC=x")));
    // The kind is part of the name too, so one source read as a directory and as a workbook gets
    // two files.
    QVERIFY(MetricsFileName(QStringLiteral("workbook"), group) != name);
    const QString odd = MetricsFileName(QStringLiteral("workbook"), QStringLiteral("/../\u00e9t\u00e9/\n*.xlsx"));
    // Slashes, dot-dot, a line feed, an asterisk and accented letters still yield only lowercase
    // letters, digits and hyphens.
    QVERIFY2(QRegularExpression(QStringLiteral("^[a-z0-9-]+\\.prom$")).match(odd).hasMatch(), qPrintable(odd));
    // A 4000-character source still gives a name under 130 characters.
    QVERIFY(MetricsFileName(QStringLiteral("workbook"), QString(4000, u'x')).size() < 130);
}

void TestRunMetrics::CommandRunsWriteTheirSourcesFile()
{
    REQUIRE_METRICS_PARSER();
    const QString staff = Fixtures + QStringLiteral("/staff.xlsx");
    const QString db = NewDatabase(QStringLiteral("users.sqlite"));
    const QString metrics = dir_->filePath(QStringLiteral("metrics"));
    QVERIFY(QDir().mkdir(metrics));
    const QString report = dir_->filePath(QStringLiteral("report.json"));
    // The same metrics folder and report path serve all three runs below, so each run rewrites the
    // one file.
    const QStringList options{"--metrics-directory", metrics, "--report", report};

    const Finished applied = RunSync(QStringList{"workbook", "--input", staff, "--database", db} + options);
    QVERIFY2(applied.exitCode == 0, qPrintable(applied.err));
    QCOMPARE(PromFiles(metrics).size(), 1);
    const QString path = QDir(metrics).filePath(PromFiles(metrics).first());
    // The file is named from the input path exactly as it was passed on the command line.
    QCOMPARE(QFileInfo(path).fileName(), MetricsFileName(QStringLiteral("workbook"), staff));
    QJsonObject families = Parsed(path);
    const QJsonObject reported = QJsonDocument::fromJson(FileBytes(report)).object();
    const QJsonObject counts = reported.value(u"counts").toObject();
    // Requiring real creations keeps the count comparisons below from passing on all-zero values.
    QVERIFY(counts.value(u"created").toInt() > 1);
    for (const char* kind : {"created", "reactivated", "updated", "unchanged", "skipped"})
        QCOMPARE(Value(families, "velmora_sync_changes", {{"kind", kind}}),
                 counts.value(QLatin1String(kind)).toDouble());
    // The report's camel-case key newlyBlocked corresponds to the label value newly_blocked.
    QCOMPARE(Value(families, "velmora_sync_changes", {{"kind", "newly_blocked"}}),
             counts.value(u"newlyBlocked").toDouble());
    QCOMPARE(Value(families, "velmora_sync_last_run_outcome", {{"outcome", "ok"}}), 1.0);
    const double success = Value(families, "velmora_sync_last_success_timestamp_seconds");
    QCOMPARE(Value(families, "velmora_sync_last_run_timestamp_seconds"), success);
    const QDateTime ended = QDateTime::fromString(reported.value(u"ended").toString(), Qt::ISODate);
    // Within 2 s of the end time written in the report.
    QVERIFY(qAbs(success - Seconds(ended)) < 2);
    const double duration = Value(families, "velmora_sync_run_duration_seconds");
    QVERIFY(duration > 0 && duration < 120);

    // A database that is gone fails the run; the last success stays.
    QTest::qWait(20);
    // The missing database makes the run exit 1. The input is the same, so the same file is
    // rewritten rather than a second one added.
    const Finished failed = RunSync(QStringList{"workbook", "--input", staff, "--database", db + ".gone"} + options);
    QCOMPARE(failed.exitCode, 1);
    QCOMPARE(PromFiles(metrics).size(), 1);
    families = Parsed(path);
    QCOMPARE(Value(families, "velmora_sync_last_run_outcome", {{"outcome", "failed"}}), 1.0);
    QCOMPARE(Value(families, "velmora_sync_last_run_outcome", {{"outcome", "ok"}}), 0.0);
    QCOMPARE(Value(families, "velmora_sync_last_success_timestamp_seconds"), success);
    QVERIFY(Value(families, "velmora_sync_last_run_timestamp_seconds") > success);

    // A dry run is watched too, and is no success.
    const Finished dry = RunSync(QStringList{"workbook", "--input", staff, "--database", db, "--dry-run"} + options);
    QVERIFY2(dry.exitCode == 0, qPrintable(dry.err));
    families = Parsed(path);
    QCOMPARE(Value(families, "velmora_sync_last_run_outcome", {{"outcome", "dry-run"}}), 1.0);
    // The dry run against the database the first run filled sees every created user as unchanged.
    QCOMPARE(Value(families, "velmora_sync_changes", {{"kind", "unchanged"}}), counts.value(u"created").toDouble());
    QCOMPARE(Value(families, "velmora_sync_last_success_timestamp_seconds"), success);
}

void TestRunMetrics::TwoSourcesTwoFiles()
{
    REQUIRE_METRICS_PARSER();
    const QString metrics = dir_->path();
    // Two inputs, each with its own database, write into one metrics folder; each must get its own
    // file.
    for (const char* workbook : {"staff.xlsx", "same-staff.xlsx"}) {
        const QString input = Fixtures + u'/' + QLatin1String(workbook);
        const Finished run =
            RunSync({"workbook", "--input", input, "--database",
                     NewDatabase(QLatin1String(workbook) + QStringLiteral(".sqlite")), "--metrics-directory", metrics});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    }
    const QStringList files = PromFiles(metrics);
    QCOMPARE(files.size(), 2);
    QStringList sources;
    for (const QString& file : files) {
        const QJsonObject families = Parsed(QDir(metrics).filePath(file));
        // The source label of the first sample of the timestamp family.
        sources += families.value(u"velmora_sync_last_run_timestamp_seconds")
                       .toObject()
                       .value(u"samples")
                       .toArray()
                       .first()
                       .toObject()
                       .value(u"labels")
                       .toObject()
                       .value(u"source")
                       .toString();
    }
    // Sorted because the file order follows the hashed names, not the order of the runs.
    sources.sort();
    QCOMPARE(sources, (QStringList{Fixtures + "/same-staff.xlsx", Fixtures + "/staff.xlsx"}));
}

void TestRunMetrics::UnwritableFolder_data()
{
    QTest::addColumn<bool>("databaseThere");
    QTest::addColumn<int>("exitCode");
    // With a database, the run applies its changes and only the metrics write fails, giving exit
    // 4. Without one, the run's own failure status 1 is kept.
    QTest::newRow("applied run: exit 4, the run stands") << true << 4;
    QTest::newRow("failed run: its own exit status") << false << 1;
}

void TestRunMetrics::UnwritableFolder()
{
    QFETCH(bool, databaseThere);
    QFETCH(int, exitCode);
    const QString db = databaseThere ? NewDatabase(QStringLiteral("u.sqlite")) : dir_->filePath("none.sqlite");
    // Under a plain file no folder can be: refused even to root.
    const QString notAFolder = dir_->filePath(QStringLiteral("plain"));
    QFile plain(notAFolder);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString report = dir_->filePath(QStringLiteral("report.json"));

    const Finished run = RunSync({"workbook", "--input", Fixtures + "/staff.xlsx", "--database", db, "--report", report,
                                  "--metrics-directory", notAFolder + "/metrics"});
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(QStringLiteral("The metrics file ")), qPrintable(run.err));
    const QString outcome = QJsonDocument::fromJson(FileBytes(report)).object().value(u"outcome").toString();
    QCOMPARE(outcome, databaseThere ? QStringLiteral("ok") : QStringLiteral("failed"));
    if (databaseThere)
        QVERIFY(!QuerySqliteRows(db, QStringLiteral("SELECT Login FROM users")).isEmpty());
}

void TestRunMetrics::CrashWhileWritingLeavesTheOldFile()
{
    REQUIRE_METRICS_PARSER();
    const QString metrics = dir_->path();
    const QStringList failing{"workbook",
                              "--input",
                              Fixtures + "/staff.xlsx",
                              "--database",
                              dir_->filePath("none.sqlite"),
                              "--metrics-directory",
                              metrics};
    const Finished first = RunSync(failing);
    QCOMPARE(first.exitCode, 1);
    const QStringList files = PromFiles(metrics);
    QCOMPARE(files.size(), 1);
    const QString path = QDir(metrics).filePath(files.first());
    const QByteArray old = FileBytes(path);
    // The old file is more than 600 bytes, so the 512-byte limit below is reached partway through
    // writing the new text.
    QVERIFY(old.size() > 600);

    // The failed run writes no other file: the limit strikes in the metrics write.
    const Finished crashed = RunSync(failing, 512);
    QVERIFY2(crashed.crashed, qPrintable(crashed.err));
    // The old bytes are unchanged and no other .prom file appeared, and the file still parses
    // below.
    QCOMPARE(FileBytes(path), old);
    QCOMPARE(PromFiles(metrics), files);
    Parsed(path);
}

QTEST_GUILESS_MAIN(TestRunMetrics)
#include "TestRunMetrics.moc"
