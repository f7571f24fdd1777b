/*
 * Checks the rule that sorts a number format into Date, Duration or Number, both for custom format
 * codes and for built-in ids, and then that the .xlsx and .xls readers apply it the same way. For
 * the reader check, LoadXlsx writes a styles part and a sheet as XML and LoadXls writes BIFF
 * records, each from the same codes and numbers. In both, style 0 keeps format 0, style i+1 points
 * at custom format 164+i, and the i-th number is given style i+1. The two loaded cells must then
 * format to the same text in the C locale.
 */
#include "CellText.h"
#include "NumberFormats.h"
#include "StoredZip.h"
#include "XlsTestBuilder.h"
#include "XlsWorkbook.h"
#include "XlsxReader.h"

#include <QTest>

// The one rule that tells dates, elapsed times and plain numbers apart by
// their number format, and the .xlsx and .xls readers applying it alike.
class TestNumberFormats : public QObject {
    Q_OBJECT

private slots:
    void KindOfFormatCode_data();
    void KindOfFormatCode();
    void KindOfBuiltInFormat();
    void SameTextsFromXlsxAndXls_data();
    void SameTextsFromXlsxAndXls();
};

// Lets NumberFormatKind be a QTest data column and a QFETCH type.
Q_DECLARE_METATYPE(NumberFormatKind)

namespace {

using K = NumberFormatKind;

// Custom formats get ids from 164 up in both formats.
constexpr int kFirstCustomId = 164;

SheetCells LoadXlsx(const QStringList& codes, const std::vector<double>& numbers)
{
    QByteArray formats;
    QByteArray xfs = "<xf numFmtId=\"0\"/>";
    for (int i = 0; i < codes.size(); ++i) {
        // toHtmlEscaped keeps the quotes in codes such as 0.00" days" from ending the attribute
        // early.
        formats += QStringLiteral("<numFmt numFmtId=\"%1\" formatCode=\"%2\"/>")
                       .arg(kFirstCustomId + i)
                       .arg(codes[i].toHtmlEscaped())
                       .toUtf8();
        xfs += QStringLiteral("<xf numFmtId=\"%1\"/>").arg(kFirstCustomId + i).toUtf8();
    }
    QByteArray rows;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Seventeen significant digits write each double so that it reads back as the same value.
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" s=\"%2\"><v>%3</v></c></row>")
                    .arg(i + 1)
                    .arg(i + 1)
                    .arg(numbers[i], 0, 'g', 17)
                    .toUtf8();
    }
    const QByteArray& ns = SpreadsheetNs;
    const QByteArray zip = OneSheetXlsx(
        "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>", "styles",
        "<styleSheet " + ns + "><numFmts>" + formats + "</numFmts><cellXfs>" + xfs + "</cellXfs></styleSheet>");
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenBuffer(zip, QStringLiteral("formats.xlsx"));
    return LoadXlsxFirstSheet(*archive);
}

SheetCells LoadXls(const QStringList& codes, const std::vector<double>& numbers)
{
    auto xf = [](int format) {
        // Each XF record here is a zero 16-bit value, the format id and sixteen zero bytes.
        return Record(0x00E0, U16Bytes(0) + U16Bytes(static_cast<std::uint16_t>(format)) + QByteArray(16, '\0'));
    };
    QByteArray globals;
    QByteArray xfs = xf(0);
    for (int i = 0; i < codes.size(); ++i) {
        // Each custom code goes into a record carrying its id 164+i and the code as a BIFF8
        // string.
        globals +=
            Record(0x041E, U16Bytes(static_cast<std::uint16_t>(kFirstCustomId + i)) + Biff8String(codes[i], true));
        xfs += xf(kFirstCustomId + i);
    }
    QByteArray records;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto row = static_cast<std::uint16_t>(i);
        // Rows are zero-based here while LoadXlsx numbers them from 1; each reader must still put
        // the first number at row 1, column 1.
        records += Record(0x0203, CellHeader(row, 0, static_cast<std::uint16_t>(i + 1)) + F64Bytes(numbers[i]));
    }
    return ReadXlsWorkbookStream(BuildWorkbookStream(globals + xfs, {BiffSheet{0, 0x0010, records}}), false);
}

}  // namespace

void TestNumberFormats::KindOfFormatCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<NumberFormatKind>("kind");
    // Bracketed elapsed-time units [h], [m] or [s], in either case, make a Duration, even under a
    // colour or in a second section. Other brackets, such as colours, [$-409] locale tags or [hm],
    // do not. Letters that are quoted, escaped with a backslash or placed after _ (which pads by a
    // character's width) do not count, so "0\d", "0_s" and "\"[h]\"0" stay Numbers.
    const struct {
        const char* code;
        K kind;
    } rows[] = {
        {"dd.mm.yyyy", K::Date},
        {"dd\\.mm\\.yyyy", K::Date},
        {"m/d/yyyy", K::Date},
        {"hh:mm:ss", K::Date},
        {"h:mm AM/PM", K::Date},
        {"DD/MM/YY", K::Date},
        {"[$-F800]dddd, mmmm dd, yyyy", K::Date},
        {"[$-409]h:mm:ss", K::Date},
        {"yyyy\"年\"m\"月\"d\"日\"", K::Date},
        {"[Red]dd.mm.yyyy", K::Date},
        {"[h]:mm", K::Duration},
        {"[h]:mm:ss", K::Duration},
        {"[HH]:MM", K::Duration},
        {"[mm]:ss", K::Duration},
        {"[m]:ss.0", K::Duration},
        {"[ss]", K::Duration},
        {"[s]", K::Duration},
        {"[Red][h]:mm;[Blue]-[h]:mm", K::Duration},
        {"General", K::Number},
        {"0.00%", K::Number},
        {"0.00\" days\"", K::Number},
        {"0.00\" hours\"", K::Number},
        {"[Red]0.00", K::Number},
        {"[hm]0", K::Number},
        {"#,##0.00 [$руб.-419]", K::Number},
        {"0\\d", K::Number},
        {"_-* #,##0.00_-;-* #,##0.00_-;_-* \"-\"??_-;_-@_-", K::Number},
        {"0_s", K::Number},
        {"@", K::Number},
        {"0.00E+00", K::Number},
        {"\"[h]\"0", K::Number},
    };
    for (const auto& row : rows)
        QTest::newRow(row.code) << QString::fromUtf8(row.code) << row.kind;
}

void TestNumberFormats::KindOfFormatCode()
{
    QFETCH(QString, code);
    QFETCH(NumberFormatKind, kind);
    // Only the code decides the kind; no value is involved.
    QCOMPARE(FormatCodeKind(code), kind);
}

void TestNumberFormats::KindOfBuiltInFormat()
{
    // The date ranges and their neighbours; 46 is "[h]:mm:ss".
    for (int id : {14, 18, 22, 27, 36, 45, 47, 50, 58})
        QCOMPARE(BuiltInFormatKind(id), K::Date);
    QCOMPARE(BuiltInFormatKind(46), K::Duration);
    for (int id : {0, 1, 9, 13, 23, 26, 37, 44, 48, 49, 59, 164})
        QCOMPARE(BuiltInFormatKind(id), K::Number);
}

void TestNumberFormats::SameTextsFromXlsxAndXls_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<double>("number");
    QTest::addColumn<QString>("expected");
    // 1.5 days is 36 hours: an elapsed-time format shows the hours, not a
    // calendar date.
    QTest::newRow("[h]:mm") << "[h]:mm" << 1.5 << "36:00:00";
    // 90 s and 3725 s (1 h 2 min 5 s) show as h:mm:ss with hours whatever unit the format names;
    // -0.25 of a day is minus six hours.
    QTest::newRow("[mm]:ss") << "[mm]:ss" << 90.0 / 86400 << "0:01:30";
    QTest::newRow("[ss]") << "[ss]" << 3725.0 / 86400 << "1:02:05";
    QTest::newRow("negative [h]:mm") << "[h]:mm" << -0.25 << "-6:00:00";
    // 33238 in the 1900 system is 1990-12-31; it shows in the C locale's order, not the format's.
    QTest::newRow("date") << "dd.mm.yyyy" << 33238.0 << "1990-12-31";
    // h:mm without brackets is a time of day, shown with seconds.
    QTest::newRow("time of day") << "h:mm" << 0.5 << "12:00:00";
    // [Red] is no time unit, so 1.5 stays a plain number.
    QTest::newRow("number in brackets") << "[Red]0.00" << 1.5 << "1.5";
}

void TestNumberFormats::SameTextsFromXlsxAndXls()
{
    QFETCH(QString, code);
    QFETCH(double, number);
    QFETCH(QString, expected);
    // One custom format and one number per load; row 1, column 1 is where each reader must place
    // it.
    const SheetCells xlsx = LoadXlsx({code}, {number});
    const SheetCells xls = LoadXls({code}, {number});
    QVERIFY(xlsx.Find(1, 1));
    // value_or turns an error cell into empty text, so it fails the comparison instead of
    // throwing.
    QCOMPARE(FormatCellValue(*xlsx.Find(1, 1), QLocale::c()).value_or(QString()), expected);
    QVERIFY(xls.Find(1, 1));
    QCOMPARE(FormatCellValue(*xls.Find(1, 1), QLocale::c()).value_or(QString()), expected);
}

QTEST_GUILESS_MAIN(TestNumberFormats)
#include "TestNumberFormats.moc"
