// Out of memory in every stage of a run ends it as any failure does: exit
// status 1, an error line saying nothing was changed, the report written,
// the user database as it was. The stages are reached by a velmora-sync
// whose n-th allocation after a stage's marker fails; the smoke run starts
// the real program under an address-space limit.

#include "TestSupport.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <utility>
#include <vector>

namespace {

const QString Program = QStringLiteral(VELMORA_SYNC_PROGRAM);
const QString FailingProgram = QStringLiteral(VELMORA_FAILING_SYNC_PROGRAM);
const QString NothingChanged = QStringLiteral("nothing was changed");

// Exit code, or Crashed when a signal ended it.
constexpr int Crashed = -1;
struct Ended {
    int status = 0;
    QString err;
};

Ended Run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(300000))
        throw std::runtime_error("velmora-sync did not run to its end");
    Ended ended;
    ended.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : Crashed;
    ended.err = QString::fromUtf8(process.readAllStandardError());
    return ended;
}

// The rows of every table, in order: equal digests, equal databases.
QByteArray Digest(const QString& path)
{
    return QCryptographicHash::hash(QuerySqliteDump(path).join(u'\n').toUtf8(), QCryptographicHash::Sha256);
}

}  // namespace

class TestOutOfMemory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void FailedAllocationInEachStage_data();
    void FailedAllocationInEachStage();
    void AddressSpaceLimit();

private:
    // A database the staff list updates in full: its second run plans an
    // update of every row, the largest plan.
    QString FilledDatabase(const QString& name);

    QTemporaryDir dir_;
    QString workbook_;
    QString filled_;
};

void TestOutOfMemory::initTestCase()
{
    QVERIFY(dir_.isValid());
    workbook_ = dir_.filePath(QStringLiteral("staff.xlsx"));
    // Ten thousand rows: enough for every stage to allocate many times.
    RunToEnd(QStringLiteral(VELMORA_STAFF_WORKBOOK_SCRIPT), {workbook_, QStringLiteral("10000")});
    filled_ = dir_.filePath(QStringLiteral("filled.sqlite"));
    CreateSqliteUserDatabase(filled_);
    const Ended first = Run(Program, {"workbook", "--input", workbook_, "--database", filled_, "--quiet"},
                            QProcessEnvironment::systemEnvironment());
    QVERIFY2(first.status == 0, qPrintable(first.err));
}

QString TestOutOfMemory::FilledDatabase(const QString& name)
{
    const QString path = dir_.filePath(name);
    QFile::remove(path);
    if (!QFile::copy(filled_, path))
        throw std::runtime_error("cannot copy the database");
    return path;
}

void TestOutOfMemory::FailedAllocationInEachStage_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<int>("allocation");
    // The first of each stage, and some well into its work: the SQL
    // statements allocate through Qt's own allocator, which is not counted.
    // Some fail inside a QHash insert (noexcept in Qt 6.4) and end through
    // std::terminate, the others unwind to the run: both ways are taken.
    const std::pair<const char*, std::vector<int>> stages[] = {
        {"reading", {1, 20, 100}},
        {"planning", {1, 20, 500}},
        {"applying", {1, 10}},
        {"journaling", {1, 20}},
    };
    for (const auto& [stage, allocations] : stages) {
        for (int allocation : allocations)
            QTest::addRow("%s-%d", stage, allocation) << QString::fromLatin1(stage) << allocation;
    }
}

void TestOutOfMemory::FailedAllocationInEachStage()
{
    QFETCH(QString, stage);
    QFETCH(int, allocation);
    const QString db = FilledDatabase(QStringLiteral("%1-%2.sqlite").arg(stage).arg(allocation));
    const QString report = dir_.filePath(QStringLiteral("%1-%2.json").arg(stage).arg(allocation));
    // Each row changed, so that the run has writes and journal rows to make.
    ExecuteSqlite(db, QStringLiteral("UPDATE users SET \"Telephone\" = 'old';"));
    const QByteArray before = Digest(db);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_FAIL_ALLOCATION"), QStringLiteral("%1:%2").arg(stage).arg(allocation));
    const Ended ended = Run(FailingProgram,
                            {"workbook", "--input", workbook_, "--database", db, "--quiet", "--report", report},
                            environment);

    QVERIFY2(ended.status == 1, qPrintable(QStringLiteral("status %1: %2").arg(ended.status).arg(ended.err)));
    QVERIFY2(ended.err.contains(NothingChanged), qPrintable(ended.err));
    QVERIFY2(ended.err.contains(QStringLiteral("out of memory")), qPrintable(ended.err));
    const QJsonObject reported = QJsonDocument::fromJson(FileBytes(report)).object();
    QCOMPARE(reported.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    QVERIFY(reported.value(QStringLiteral("error")).toString().contains(NothingChanged));
    QVERIFY(reported.value(QStringLiteral("runId")).isNull());
    QCOMPARE(Digest(db), before);
}

void TestOutOfMemory::AddressSpaceLimit()
{
    const QString big = dir_.filePath(QStringLiteral("big.xlsx"));
    RunToEnd(QStringLiteral(VELMORA_STAFF_WORKBOOK_SCRIPT), {big, QStringLiteral("100000")});
    const QString full = dir_.filePath(QStringLiteral("limited.sqlite"));
    CreateSqliteUserDatabase(full);
    const Ended filled = Run(Program, {"workbook", "--input", big, "--database", full, "--quiet"},
                             QProcessEnvironment::systemEnvironment());
    QVERIFY2(filled.status == 0, qPrintable(filled.err));
    const QByteArray before = Digest(full);

    // Limits around where the update of every row runs out, from the
    // reading of the workbook to the plan; each run must end cleanly.
    int failed = 0;
    for (int kib = 200000; kib <= 360000; kib += 16000) {
        // A run that succeeds journals itself: each limit starts afresh.
        const QString db = dir_.filePath(QStringLiteral("limited-%1.sqlite").arg(kib));
        QVERIFY(QFile::copy(full, db));
        const QString report = dir_.filePath(QStringLiteral("limited-%1.json").arg(kib));
        const QString command = QStringLiteral("ulimit -v %1; exec \"$0\" workbook --input \"$1\" --database \"$2\" "
                                               "--quiet --report \"$3\"")
                                    .arg(kib);
        const Ended ended = Run(QStringLiteral("/bin/sh"), {"-c", command, Program, big, db, report},
                                QProcessEnvironment::systemEnvironment());
        QVERIFY2(ended.status == 0 || ended.status == 1,
                 qPrintable(QStringLiteral("%1 KiB: status %2: %3").arg(kib).arg(ended.status).arg(ended.err)));
        if (ended.status == 1) {
            ++failed;
            QVERIFY2(ended.err.contains(NothingChanged), qPrintable(ended.err));
            QVERIFY2(QFileInfo::exists(report), qPrintable(QStringLiteral("%1 KiB: no report").arg(kib)));
            QCOMPARE(Digest(db), before);
        }
    }
    if (failed == 0)
        QSKIP("no limit made the run run out of memory on this machine");
}

QTEST_GUILESS_MAIN(TestOutOfMemory)
#include "TestOutOfMemory.moc"
