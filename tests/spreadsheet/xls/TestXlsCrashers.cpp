#include "SheetLoaders.h"
#include "VelmoraError.h"
#include "XlsFormatError.h"
#include "XlsWorkbook.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QtTest>

#ifndef XLS_CRASHER_DIR
#error "XLS_CRASHER_DIR must name the folder of fuzzer findings"
#endif

// Inputs the fuzz targets made, kept as they were found: each must load or
// be refused with an error, nothing else. No fuzzing run has crashed, hung
// or exhausted the reader so far; the folder keeps inputs that reach its
// refusals deep in the container and the records, and a future crasher
// joins them. *.xls files are whole files, *.biff files are workbook streams
// whose first byte selects BIFF5 (1) or BIFF8 (0), as FuzzXlsStream takes
// them.
class TestXlsCrashers : public QObject {
    Q_OBJECT

private slots:
    void Replays_data();
    void Replays();
};

void TestXlsCrashers::Replays_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");

    // What the kept inputs are refused for; an input not listed here only
    // has to load or be refused.
    const QHash<QString, QString> reasons{
        {QStringLiteral("code-page-unknown.xls"), QStringLiteral("which this system cannot decode")},
        {QStringLiteral("directory-chain-loop.xls"), QStringLiteral("compound file directory runs in a loop")},
        {QStringLiteral("fat-count-beyond-file.xls"), QStringLiteral("but the file holds only")},
        {QStringLiteral("fat-sector-listed-twice.xls"), QStringLiteral("twice as an allocation table sector")},
        {QStringLiteral("fat-sector-outside-file.xls"), QStringLiteral("lies outside the file")},
        {QStringLiteral("formula-result-unknown-kind.xls"), QStringLiteral("result of unknown kind")},
        {QStringLiteral("mini-fat-outside-file.xls"), QStringLiteral("mini allocation table refers to sector")},
        {QStringLiteral("mini-stream-cut-short.xls"), QStringLiteral("cut short inside the compound file mini stream")},
        {QStringLiteral("mini-stream-sector-outside.xls"), QStringLiteral("mini stream refers to sector")},
        {QStringLiteral("sheet-without-end.xls"), QStringLiteral("ends inside the first worksheet")},
        {QStringLiteral("stream-encrypted.biff"), QStringLiteral("encrypted with a password")},
        {QStringLiteral("stream-no-worksheet.biff"), QStringLiteral("has no worksheet")},
        {QStringLiteral("stream-sheet-without-end.biff"), QStringLiteral("ends inside the first worksheet")},
    };
    const QFileInfoList files =
        QDir(QStringLiteral(XLS_CRASHER_DIR))
            .entryInfoList({QStringLiteral("*.xls"), QStringLiteral("*.biff")}, QDir::Files, QDir::Name);
    QVERIFY(!files.isEmpty());
    for (const QFileInfo& file : files)
        QTest::newRow(qPrintable(file.fileName())) << file.filePath() << reasons.value(file.fileName());
}

void TestXlsCrashers::Replays()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);

    if (path.endsWith(QStringLiteral(".xls"))) {
        try {
            const SheetCells cells = LoadXlsFirstSheet(path);
            (void)cells.Find(1, 1);
            QVERIFY2(reason.isEmpty(), "the input was read, but should have been refused");
        } catch (const VelmoraError& error) {
            QVERIFY2(error.Message().startsWith(QStringLiteral("Cannot read the workbook \"%1\": ").arg(path)),
                     qPrintable(error.Message()));
            QVERIFY2(error.Message().contains(reason), qPrintable(error.Message()));
        }
        return;
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray input = file.readAll();
    QVERIFY(!input.isEmpty());
    try {
        const SheetCells cells = ReadXlsWorkbookStream(input.mid(1), (input[0] & 1) != 0);
        (void)cells.Find(1, 1);
        QVERIFY2(reason.isEmpty(), "the input was read, but should have been refused");
    } catch (const XlsFormatError& error) {
        QVERIFY2(!error.Reason().isEmpty(), "an empty reason");
        QVERIFY2(error.Reason().contains(reason), qPrintable(error.Reason()));
    }
}

QTEST_GUILESS_MAIN(TestXlsCrashers)
#include "TestXlsCrashers.moc"
