#include "CellText.h"
#include "StoredZip.h"
#include "TestSupport.h"
#include "VelmoraError.h"
#include "XlsxReader.h"

#include <QFile>
#include <QTest>

// What reading a sheet costs in memory against the text it holds: many
// short shared strings, the shape where a string's own bookkeeping used to
// cost several times its characters.
class TestReaderMemory : public QObject {
    Q_OBJECT

private slots:
    void ManyShortSharedStringsCostAboutTheirText();
    void SharedStringsPastTheTextBoundAreRefused();
};

namespace {

// Starts a new peak at the current resident size.
bool ResetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

QString ShortText(int i)
{
    return QStringLiteral("s%1").arg(i, 7, 10, QLatin1Char('0'));
}

// count distinct 8-character shared strings, each shown by one cell, ten
// cells a row.
QByteArray SharedStringsWorkbook(int count)
{
    const QByteArray& ns = SpreadsheetNs;
    QByteArray strings = "<sst " + ns + ">";
    QByteArray rows = "<worksheet " + ns + "><sheetData>";
    for (int i = 0; i < count; ++i) {
        strings += "<si><t>" + ShortText(i).toLatin1() + "</t></si>";
        rows += QByteArray(i % 10 == 0 ? "<row>" : "") + "<c t=\"s\"><v>" + QByteArray::number(i) + "</v></c>"
                + QByteArray(i % 10 == 9 ? "</row>" : "");
    }
    strings += "</sst>";
    rows += "</sheetData></worksheet>";
    return OneSheetXlsx(rows, "sharedStrings", strings);
}

}  // namespace

void TestReaderMemory::ManyShortSharedStringsCostAboutTheirText()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizer's allocator keeps memory of its own");
#endif
    constexpr int kStrings = 500000;
    const QByteArray workbook = SharedStringsWorkbook(kStrings);
    const qint64 textKib = qint64(kStrings) * 8 * 2 / 1024;
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenBuffer(workbook, QStringLiteral("strings.xlsx"));
    if (!ResetPeak())
        QSKIP("the peak memory of this process cannot be reset here");
    const qint64 before = ProcessStatusKib("VmRSS:");
    const SheetCells cells = LoadXlsxFirstSheet(*archive);
    const qint64 peak = ProcessStatusKib("VmHWM:") - before;
    qInfo("%d shared strings of 8 characters: peak %lld KiB for %lld KiB of UTF-16 text (%.1fx)", kStrings,
          static_cast<long long>(peak), static_cast<long long>(textKib), double(peak) / double(textKib));
    QCOMPARE(cells.CellCount(), kStrings);
    QCOMPARE(FormatCellValue(*cells.Find(kStrings / 10, 10), QLocale::c()).value(), ShortText(kStrings - 1));
    // Three times the text, plus a fixed few MiB for buffers.
    QVERIFY2(peak < 3 * textKib + 4096, qPrintable(QStringLiteral("peak %1 KiB").arg(peak)));
}

void TestReaderMemory::SharedStringsPastTheTextBoundAreRefused()
{
    // 100,000 strings of 8 characters: 1.6 MB of text, over a bound of
    // 1 MiB before the sheet shows any of them.
    const QByteArray workbook = SharedStringsWorkbook(100000);
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenBuffer(workbook, QStringLiteral("strings.xlsx"));
    try {
        LoadXlsxFirstSheet(*archive, {.maxTextBytes = 1 << 20});
        QFAIL("the shared strings loaded past the bound");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(QLatin1String("strings.xlsx")), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QLatin1String("1 MiB of text")), qPrintable(error.Message()));
    }
}

QTEST_GUILESS_MAIN(TestReaderMemory)
#include "TestReaderMemory.moc"
