/*
 * Builds .ods archives in memory, with content.xml written here, and reads their first sheet
 * through LoadOdsFirstSheet, checking cells as FormatCellValue text in the C locale. kHead opens a
 * sheet named First and kTail closes it and adds a sheet named Second whose A1 holds text. Cases
 * that require row 1, column 1 to be empty thus also show that the second sheet is not merged in.
 * Beyond single cells, the tests cover repeated rows and columns and row containers. They also
 * check refusals: an encrypted content.xml, and text beyond a SheetLimits bound. Each refusal is
 * thrown as a VelmoraError whose message names the archive.
 */
#include "CellText.h"
#include "OdsReader.h"
#include "StoredZip.h"
#include "VelmoraError.h"

#include <QTest>

// The .ods reader on content.xml written here, for the value types and text
// markup that the LibreOffice-written fixtures do not all show.
class TestOdsReader : public QObject {
    Q_OBJECT

private slots:
    void CellValues_data();
    void CellValues();
    void RowContainersAndRepeats();
    void EncryptedFileIsRefused();
    void SheetTextPastTheBoundIsRefused();
};

namespace {

// Declares every namespace the cases use, including calcext and dc for the error markers.
const QByteArray kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<office:body><office:spreadsheet><table:table table:name=\"First\">";
const QByteArray kTail =
    "</table:table><table:table table:name=\"Second\"><table:table-row><table:table-cell "
    "office:value-type=\"string\"><text:p>second sheet</text:p></table:table-cell></table:table-row>"
    "</table:table></office:spreadsheet></office:body></office:document-content>";

// The manifest entry is added only when one is given; limits default to SheetLimits{}.
SheetCells Load(const QByteArray& rows, const QByteArray& manifest = {}, SheetLimits limits = {})
{
    std::vector<std::pair<QByteArray, QByteArray>> entries{
        {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", kHead + rows + kTail}};
    if (!manifest.isEmpty())
        entries.emplace_back("META-INF/manifest.xml", manifest);
    const QByteArray zip = StoredZip(entries);
    // The name given here is the one the refusal messages must contain.
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenBuffer(zip, QStringLiteral("test.ods"));
    return LoadOdsFirstSheet(*archive, limits);
}

// A missing cell and a cell formatted to empty text both give an empty string. An error cell gives
// "<error CODE>" from the code kept in its text, so an error never compares equal to ordinary
// text.
QString TextAt(const SheetCells& cells, int row, int column)
{
    const CellValue* value = cells.Find(row, column);
    if (!value)
        return QString();
    return FormatCellValue(*value, QLocale::c()).value_or(QStringLiteral("<error %1>").arg(value->text));
}

}  // namespace

void TestOdsReader::CellValues_data()
{
    QTest::addColumn<QByteArray>("cell");
    QTest::addColumn<QString>("expected");
    // text:line-break and text:tab become \n and \t within one paragraph.
    QTest::newRow("line break and tab") << QByteArray(
        "<table:table-cell office:value-type=\"string\"><text:p>a<text:line-break/>b<text:tab/>c</text:p>"
        "</table:table-cell>") << "a\nb\tc";
    // A text:s with no text:c attribute counts as one space.
    QTest::newRow("one space without a count")
        << QByteArray("<table:table-cell office:value-type=\"string\"><text:p>a<text:s/>b</text:p></table:table-cell>")
        << "a b";
    // The annotation's text is left out, and span and link text join up: Iva and nov give Ivanov.
    QTest::newRow("spans, links and an annotation") << QByteArray(
        "<table:table-cell office:value-type=\"string\"><office:annotation><dc:creator>x</dc:creator>"
        "<text:p>note</text:p></office:annotation><text:p><text:span>Iva</text:span>"
        "<text:a>nov</text:a></text:p></table:table-cell>")
                                                    << "Ivanov";
    // Paragraphs are joined by \n and an empty paragraph still adds its line, so a, empty, b gives
    // "a\n\nb".
    QTest::newRow("empty paragraphs count") << QByteArray(
        "<table:table-cell office:value-type=\"string\"><text:p>a</text:p><text:p/><text:p>b</text:p>"
        "</table:table-cell>") << "a\n\nb";
    // office:value decides the number, not the shown 7,9E+10.
    QTest::newRow("phone number as float") << QByteArray(
        "<table:table-cell office:value-type=\"float\" office:value=\"79161234567\"><text:p>7,9E+10"
        "</text:p></table:table-cell>") << "79161234567";
    // Percentage and currency cells keep the raw value: 0.125, not 12.5%.
    QTest::newRow("percentage") << QByteArray(
        "<table:table-cell office:value-type=\"percentage\" office:value=\"0.125\"/>")
                                << "0.125";
    QTest::newRow("currency") << QByteArray(
        "<table:table-cell office:value-type=\"currency\" office:currency=\"RUB\" office:value=\"-1234.5\"/>")
                              << "-1234.5";
    QTest::newRow("date") << QByteArray(
        "<table:table-cell office:value-type=\"date\" office:date-value=\"1990-12-31\"/>")
                          << "1990-12-31";
    QTest::newRow("date and time") << QByteArray(
        "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-03-15T13:45:30\"/>")
                                   << "2024-03-15 13:45:30";
    QTest::newRow("time") << QByteArray(
        "<table:table-cell office:value-type=\"time\" office:time-value=\"PT13H45M30S\"/>")
                          << "13:45:30";
    // PT36H shows as 36:00:00, past a day rather than wrapping to a time of day; -PT6H keeps its
    // sign.
    QTest::newRow("elapsed time past a day")
        << QByteArray("<table:table-cell office:value-type=\"time\" office:time-value=\"PT36H00M00S\"/>") << "36:00:00";
    QTest::newRow("negative elapsed time")
        << QByteArray("<table:table-cell office:value-type=\"time\" office:time-value=\"-PT6H\"/>") << "-6:00:00";
    QTest::newRow("boolean false") << QByteArray(
        "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"false\"/>")
                                   << "False";
    QTest::newRow("formula text result") << QByteArray(
        "<table:table-cell table:formula=\"of:=&quot;x&quot;\" office:value-type=\"string\" "
        "office:string-value=\"x y\"><text:p>x y</text:p></table:table-cell>")
                                         << "x y";
    // calcext:value-type="error" marks an error even though office:value-type says string; the
    // code comes from the paragraph text.
    QTest::newRow("formula error result") << QByteArray(
        "<table:table-cell table:formula=\"of:=NA()\" office:value-type=\"string\" office:string-value=\"\" "
        "calcext:value-type=\"error\"><text:p>#N/A</text:p></table:table-cell>")
                                          << "<error #N/A>";
    QTest::newRow("error marked in the office namespace")
        << QByteArray("<table:table-cell office:value-type=\"error\"><text:p>#NUM!</text:p></table:table-cell>")
        << "<error #NUM!>";
    // value-type="error" counts here under the dc prefix, over a float value of 0.
    QTest::newRow("error marked in a producer's own namespace") << QByteArray(
        "<table:table-cell table:formula=\"of:=1/0\" office:value-type=\"float\" office:value=\"0\" "
        "dc:value-type=\"error\"><text:p>#DIV/0!</text:p></table:table-cell>")
                                                                << "<error #DIV/0!>";
    // The paragraph is empty, so the expected #N/A can only come from the formula of:=#n/a,
    // upper-cased.
    QTest::newRow("error constant formula with an empty result") << QByteArray(
        "<table:table-cell table:formula=\"of:=#n/a\" office:value-type=\"string\" office:string-value=\"\">"
        "<text:p/></table:table-cell>") << "<error #N/A>";
    // Text that merely starts with #N/A stays text.
    QTest::newRow("formula giving other text") << QByteArray(
        "<table:table-cell table:formula=\"of:=&quot;#N/A text&quot;\" office:value-type=\"string\" "
        "office:string-value=\"#N/A text\"><text:p>#N/A text</text:p></table:table-cell>")
                                               << "#N/A text";
    // With no value-type the paragraph is read as text.
    QTest::newRow("untyped text") << QByteArray("<table:table-cell><text:p>plain</text:p></table:table-cell>")
                                  << "plain";
}

void TestOdsReader::CellValues()
{
    QFETCH(QByteArray, cell);
    QFETCH(QString, expected);
    // A leading empty cell puts the case in column 2, so columns 1 and 3 show that nothing spills
    // to either side.
    const SheetCells cells = Load("<table:table-row><table:table-cell/>" + cell + "</table:table-row>");
    QCOMPARE(TextAt(cells, 1, 2), expected);
    QCOMPARE(TextAt(cells, 1, 1), QString());
    QCOMPARE(TextAt(cells, 1, 3), QString());
}

void TestOdsReader::RowContainersAndRepeats()
{
    // Row 1 holds title from the header rows, and the column declaration adds no cells. The
    // repeated row fills rows 2 and 3, each with two empty cells and then 3 in columns 3 and 4.
    // The million empty rows take rows 4 to 1,000,003. The last row is 1,000,004, where the
    // covered cell still takes column 2 and after lands in column 3. Stored cells: 1 + 4 + 1 = 6.
    const SheetCells cells = Load(
        "<table:table-column table:number-columns-repeated=\"3\"/>"
        "<table:table-header-rows><table:table-row><table:table-cell office:value-type=\"string\">"
        "<text:p>title</text:p></table:table-cell></table:table-row></table:table-header-rows>"
        "<table:table-row-group><table:table-row table:number-rows-repeated=\"2\">"
        "<table:table-cell table:number-columns-repeated=\"2\"/>"
        "<table:table-cell office:value-type=\"float\" office:value=\"3\" table:number-columns-repeated=\"2\"/>"
        "</table:table-row></table:table-row-group>"
        "<table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell "
        "table:number-columns-repeated=\"16384\"/>"
        "</table:table-row>"
        "<table:table-row><table:table-cell/><table:covered-table-cell/>"
        "<table:table-cell office:value-type=\"string\"><text:p>after</text:p></table:table-cell></table:table-row>");
    QCOMPARE(TextAt(cells, 1, 1), QStringLiteral("title"));
    for (int row = 2; row <= 3; ++row) {
        QCOMPARE(TextAt(cells, row, 2), QString());
        QCOMPARE(TextAt(cells, row, 3), QStringLiteral("3"));
        QCOMPARE(TextAt(cells, row, 4), QStringLiteral("3"));
        QCOMPARE(TextAt(cells, row, 5), QString());
    }
    // A million empty rows store nothing and still count.
    QCOMPARE(cells.CellCount(), 6);
    QCOMPARE(TextAt(cells, 1000004, 3), QStringLiteral("after"));
}

void TestOdsReader::EncryptedFileIsRefused()
{
    // manifest:encryption-data under content.xml's entry marks it encrypted, though the content
    // written is plain.
    const QByteArray manifest =
        "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
        "<manifest:file-entry manifest:full-path=\"content.xml\"><manifest:encryption-data/>"
        "</manifest:file-entry></manifest:manifest>";
    try {
        // Load must throw; QFAIL is reached only if it returns.
        Load("<table:table-row/>", manifest);
        QFAIL("an encrypted file loaded");
    } catch (const VelmoraError& error) {
        // The message must name the problem and the archive.
        QVERIFY2(error.Message().contains(QLatin1String("encrypted")), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QLatin1String("test.ods")), qPrintable(error.Message()));
    }
}

void TestOdsReader::SheetTextPastTheBoundIsRefused()
{
    // Under a bound of 4 MiB: five cells of a million spaces each (1000
    // runs of 1000) are 10 MB of text from 110 KB of XML. The default bound
    // is kMaxSheetTextBytes (1 GiB).
    QByteArray spaces;
    // Each run is one text:s of a thousand spaces, so a cell holds a million spaces.
    for (int i = 0; i < 1000; ++i)
        spaces += "<text:s text:c=\"1000\"/>";
    const QByteArray cell =
        "<table:table-cell office:value-type=\"string\"><text:p>" + spaces + "</text:p></table:table-cell>";
    QByteArray row = "<table:table-row>";
    for (int i = 0; i < 5; ++i)
        row += cell;
    row += "</table:table-row>";
    try {
        // 4 << 20 is 4 MiB, and the message must state the bound in MiB.
        Load(row, {}, {.maxTextBytes = 4 << 20});
        QFAIL("a sheet of more text than the bound loaded");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(QLatin1String("test.ods")), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QLatin1String("4 MiB of text")), qPrintable(error.Message()));
    }
    // Within the bound the same cells load.
    const SheetCells cells = Load(row, {}, {.maxTextBytes = 16 << 20});
    // Column 5 is the last of the five cells; it keeps all its million spaces.
    QCOMPARE(cells.Find(1, 5)->text.size(), 1000000);
}

QTEST_GUILESS_MAIN(TestOdsReader)
#include "TestOdsReader.moc"
