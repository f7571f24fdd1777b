#include "SheetLoaders.h"
#include "VelmoraError.h"
#include "XlsFormatError.h"
#include "XlsWorkbook.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#ifndef XLS_CRASHER_DIR
#error "XLS_CRASHER_DIR must name the folder of fuzzer findings"
#endif

// Inputs the fuzz targets found (crashes, hangs, memory blow-ups, and
// inputs that reach rare refusals), kept as they were found: each must load
// or be refused with an error, nothing else. *.xls files are whole files,
// *.biff files are workbook streams whose first byte selects BIFF5 (1) or
// BIFF8 (0), as FuzzXlsStream takes them.
class TestXlsCrashers : public QObject {
    Q_OBJECT

private slots:
    void replays_data();
    void replays();
};

void TestXlsCrashers::replays_data()
{
    QTest::addColumn<QString>("path");

    const QFileInfoList files = QDir(QStringLiteral(XLS_CRASHER_DIR))
                                    .entryInfoList({QStringLiteral("*.xls"), QStringLiteral("*.biff")}, QDir::Files,
                                                   QDir::Name);
    QVERIFY(!files.isEmpty());
    for (const QFileInfo& file : files)
        QTest::newRow(qPrintable(file.fileName())) << file.filePath();
}

void TestXlsCrashers::replays()
{
    QFETCH(QString, path);

    if (path.endsWith(QStringLiteral(".xls"))) {
        try {
            const SheetCells cells = LoadXlsFirstSheet(path);
            (void)cells.Find(1, 1);
        } catch (const VelmoraError& error) {
            QVERIFY2(error.Message().startsWith(QStringLiteral("Cannot read the workbook \"%1\": ").arg(path)),
                     qPrintable(error.Message()));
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
    } catch (const XlsFormatError& error) {
        QVERIFY2(!error.Reason().isEmpty(), "an empty reason");
    }
}

QTEST_GUILESS_MAIN(TestXlsCrashers)
#include "TestXlsCrashers.moc"
