#include "VelmoraError.h"
#include "WorkbookReader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <exception>
#include <map>

// Replays whole folders of workbooks through WorkbookReader: real-world files
// from many writers, and inputs that once broke a reader. Each must give its
// first sheet's cells or fail with a VelmoraError naming it: never a crash,
// a hang, another exception type or an unnamed failure.
class TestWorkbookCorpus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void PublicWorkbooks_data();
    void PublicWorkbooks();
    void CrashersAndFixtures_data();
    void CrashersAndFixtures();
    void PublicXlsxMatchesIndependentReading_data();
    void PublicXlsxMatchesIndependentReading();
    void PublicElapsedTimeTwinsAgree_data();
    void PublicElapsedTimeTwinsAgree();
};

namespace {

const QString kPublicFolder = QStringLiteral(VELMORA_PUBLIC_WORKBOOKS);

void AddFolder(const QString& folder, const QStringList& filters = {})
{
    const QFileInfoList files = QDir(folder).entryInfoList(filters, QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        if (file.fileName() == QLatin1String("README.md") || file.fileName() == QLatin1String("LICENSE-MIT.md"))
            continue;
        QTest::newRow(qPrintable(file.fileName())) << file.absoluteFilePath();
    }
}

// Opens the file and reads a generous block of cells; returns a line for
// the log.
void Replay(const QString& path)
{
    QElapsedTimer timer;
    timer.start();
    WorkbookReader reader;
    try {
        reader.OpenWorkbook(path);
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(path), qPrintable(error.Message()));
        qInfo("refused in %lld ms: %s", static_cast<long long>(timer.elapsed()), qPrintable(error.Message()));
        return;
    } catch (const std::exception& error) {
        QFAIL(qPrintable(QStringLiteral("not a VelmoraError: %1").arg(QString::fromLocal8Bit(error.what()))));
    }
    int texts = 0;
    int errors = 0;
    for (int row = 1; row <= 400; ++row) {
        for (int column = 1; column <= 40; ++column) {
            try {
                if (!reader.CellText(row, column).isEmpty())
                    ++texts;
            } catch (const VelmoraError& error) {
                QVERIFY2(error.Message().contains(path), qPrintable(error.Message()));
                ++errors;
            }
        }
    }
    reader.CloseWorkbook();
    qInfo("opened in %lld ms: %d texts, %d error values in A1:AN400", static_cast<long long>(timer.elapsed()), texts,
          errors);
    // A workbook that opens has something on its first sheet, though not
    // necessarily within the block read here.
}

}  // namespace

void TestWorkbookCorpus::initTestCase()
{
    QLocale::setDefault(QLocale::c());
}

void TestWorkbookCorpus::PublicWorkbooks_data()
{
    QTest::addColumn<QString>("path");
    AddFolder(kPublicFolder);
}

void TestWorkbookCorpus::PublicWorkbooks()
{
    if (!QFileInfo(kPublicFolder).isDir())
        QSKIP("the public workbook corpus is not beside the project");
    QFETCH(QString, path);
    Replay(path);
}

void TestWorkbookCorpus::CrashersAndFixtures_data()
{
    QTest::addColumn<QString>("path");
    AddFolder(QStringLiteral(VELMORA_READER_FIXTURES "/crashers"));
    AddFolder(QStringLiteral(VELMORA_READER_FIXTURES), {QStringLiteral("*.xlsx"), QStringLiteral("*.ods")});
}

void TestWorkbookCorpus::CrashersAndFixtures()
{
    QFETCH(QString, path);
    Replay(path);
}

// public-expected.tsv (make-public-expected.py) holds what python3-openpyxl
// reads from the first sheet of each public .xlsx, formatted by the reader's
// rules: file, row, column, text (\\t \\n \\r \\\\ escaped), "#ERROR" for
// an error value. Every other cell of A1:AN400 must read empty.
void TestWorkbookCorpus::PublicXlsxMatchesIndependentReading_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariantMap>("expected");
    QFile file(QStringLiteral(VELMORA_READER_FIXTURES "/public-expected.tsv"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    std::map<QString, QVariantMap> byFile;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split('\t');
        QCOMPARE(fields.size(), 4);
        QString text = QString::fromUtf8(fields[3]);
        QString unescaped;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] == u'\\' && i + 1 < text.size()) {
                const QChar next = text[++i];
                unescaped += next == u't'   ? QChar(u'\t')
                             : next == u'n' ? QChar(u'\n')
                             : next == u'r' ? QChar(u'\r')
                                            : next;
            } else {
                unescaped += text[i];
            }
        }
        byFile[QString::fromUtf8(fields[0])][QString::fromUtf8(fields[1] + ',' + fields[2])] = unescaped;
    }
    for (const auto& [name, cells] : byFile)
        QTest::newRow(qPrintable(name)) << kPublicFolder + u'/' + name << cells;
}

void TestWorkbookCorpus::PublicXlsxMatchesIndependentReading()
{
    if (!QFileInfo(kPublicFolder).isDir())
        QSKIP("the public workbook corpus is not beside the project");
    QFETCH(QString, path);
    QFETCH(QVariantMap, expected);
    WorkbookReader reader;
    reader.OpenWorkbook(path);
    for (int row = 1; row <= 400; ++row) {
        for (int column = 1; column <= 40; ++column) {
            const QString key = QStringLiteral("%1,%2").arg(row).arg(column);
            const QString want = expected.value(key).toString();
            QString got;
            try {
                got = reader.CellText(row, column);
            } catch (const VelmoraError&) {
                got = QStringLiteral("#ERROR");
            }
            if (got != want) {
                QFAIL(qPrintable(
                    QStringLiteral("R%1C%2: got \"%3\", openpyxl \"%4\"").arg(row).arg(column).arg(got, want)));
            }
        }
    }
}

void TestWorkbookCorpus::PublicElapsedTimeTwinsAgree_data()
{
    QTest::addColumn<QString>("file");
    for (const char* file : {"date.xlsx", "date.xls", "date_1904.xlsx", "date_1904.xls"})
        QTest::newRow(file) << QString::fromLatin1(file);
}

// The same sheet saved as .xlsx and .xls, in either date system: A3 holds
// 10.6320601851852 days in an "[hh]:mm:ss" format, 255 hours and a bit.
void TestWorkbookCorpus::PublicElapsedTimeTwinsAgree()
{
    QFETCH(QString, file);
    const QString path = kPublicFolder + u'/' + file;
    if (!QFile::exists(path))
        QSKIP("the public workbooks are not beside the project");
    WorkbookReader reader;
    reader.OpenWorkbook(path);
    QCOMPARE(reader.CellText(3, 1), QStringLiteral("255:10:10"));
}

QTEST_GUILESS_MAIN(TestWorkbookCorpus)
#include "TestWorkbookCorpus.moc"
