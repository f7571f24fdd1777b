#include "VelmoraError.h"
#include "WorkbookReader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <exception>

// Replays whole folders of workbooks through WorkbookReader: real-world files
// from many writers, and inputs that once broke a reader. Each must give its
// first sheet's cells or fail with a VelmoraError naming it: never a crash,
// a hang, another exception type or an unnamed failure.
class TestWorkbookCorpus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void publicWorkbooks_data();
    void publicWorkbooks();
    void crashersAndFixtures_data();
    void crashersAndFixtures();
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

void TestWorkbookCorpus::publicWorkbooks_data()
{
    QTest::addColumn<QString>("path");
    AddFolder(kPublicFolder);
}

void TestWorkbookCorpus::publicWorkbooks()
{
    if (!QFileInfo(kPublicFolder).isDir())
        QSKIP("the public workbook corpus is not beside the project");
    QFETCH(QString, path);
    Replay(path);
}

void TestWorkbookCorpus::crashersAndFixtures_data()
{
    QTest::addColumn<QString>("path");
    AddFolder(QStringLiteral(VELMORA_READER_FIXTURES "/crashers"));
    AddFolder(QStringLiteral(VELMORA_READER_FIXTURES), {QStringLiteral("*.xlsx"), QStringLiteral("*.ods")});
}

void TestWorkbookCorpus::crashersAndFixtures()
{
    QFETCH(QString, path);
    Replay(path);
}

QTEST_GUILESS_MAIN(TestWorkbookCorpus)
#include "TestWorkbookCorpus.moc"
