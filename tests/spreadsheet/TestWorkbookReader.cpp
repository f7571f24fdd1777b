/*
 * Checks WorkbookReader against fixture workbooks in .xlsx, .ods and .xls: the text given for each
 * kind of value, error values that throw a VelmoraError naming cell, file and code, refusal of
 * bad, oversized or damaged files, formatting that follows the default QLocale, and opening that
 * leaves files on disk unchanged. Most tests make a fresh reader, call OpenWorkbook, then read
 * 1-based (row, column) cells through CellText, with the data functions feeding file names and
 * expected texts as QTest columns. The C locale is set before the first test and again after each
 * one, because CellTextFollowsSystemLocale changes it and the other expected texts are written in
 * C form. Where a test needs its own limits or an in-memory zip, it calls LoadFirstSheet,
 * LoadXlsxFirstSheet, LoadOdsFirstSheet or ZipArchive directly instead of WorkbookReader.
 */
#include "CellText.h"
#include "OdsReader.h"
#include "SheetLoaders.h"
#include "StoredZip.h"
#include "VelmoraError.h"
#include "WorkbookReader.h"
#include "XlsxReader.h"
#include "ZipArchive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <map>

// The fixtures come from tests/data/spreadsheet/readers/make-fixtures.py;
// every expected text below is written from the value the script put into
// the workbook, not from what a reader gave.
class TestWorkbookReader : public QObject {
    Q_OBJECT

private slots:
    // initTestCase runs once before all tests; cleanup runs after each test function, with every
    // data row of that function.
    void initTestCase();
    void cleanup();
    void ValuesOfEachKind_data();
    void ValuesOfEachKind();
    void ErrorValueNamesCellAndFile_data();
    void ErrorValueNamesCellAndFile();
    void OdsErrorTextTypedAsTextStaysText_data();
    void OdsErrorTextTypedAsTextStaysText();
    void FixtureCells_data();
    void FixtureCells();
    void OdsParagraphsSpacesAndRepeats();
    void SecondSheetIsNeverRead();
    void CellTextFollowsSystemLocale_data();
    void CellTextFollowsSystemLocale();
    void RefusesBadFiles_data();
    void RefusesBadFiles();
    void SheetPastTheCellBoundIsRefused_data();
    void SheetPastTheCellBoundIsRefused();
    void PartDamagedAfterWhatIsReadIsRefused_data();
    void PartDamagedAfterWhatIsReadIsRefused();
    void EmptyFirstSheetOpensEmpty();
    void HugeSharedStringCountIsNotTrusted();
    void ZipBombIsBoundedByWhatInflates();
    void OpeningLeavesFileAndFolderUntouched();
    void NoApplicationBehindTheReader();
};

namespace {

// Only joins the compile-time fixture folder and the name, with no existence check, so a missing
// name surfaces as the reader's own error, which the "missing" row of RefusesBadFiles relies on.
QString Fixture(const QString& name)
{
    return QStringLiteral(VELMORA_READER_FIXTURES "/") + name;
}

// Column A of the values sheets names the kind of value in column B.
std::map<QString, int> LabelRows(WorkbookReader& reader)
{
    // Label to row number. A label that appears twice keeps its last row, because the later
    // assignment overwrites the earlier one.
    std::map<QString, int> rows;
    // Row 1 is the header (it reads "label"), so the scan starts at row 2 and stops at 99; a label
    // placed lower is not found and the caller's check fails.
    for (int row = 2; row < 100; ++row) {
        const QString label = reader.CellText(row, 1);
        if (!label.isEmpty())
            rows[label] = row;
    }
    return rows;
}

// SHA-256 of the whole file, or an empty array when it cannot be opened for reading, so two
// unreadable entries compare equal.
QByteArray FileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

}  // namespace

void TestWorkbookReader::initTestCase()
{
    // Expected texts such as "1990-12-31" and "1234.5" are written as the C locale formats them.
    QLocale::setDefault(QLocale::c());
}

void TestWorkbookReader::cleanup()
{
    // Without this reset, a test after CellTextFollowsSystemLocale would see for example
    // "31.12.1990" instead of "1990-12-31".
    QLocale::setDefault(QLocale::c());
}

void TestWorkbookReader::ValuesOfEachKind_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("expected");

    // One kind of value with its expected text in each format; the two differ only where the
    // conversion changed the value.
    struct Row {
        const char* label;
        const char* xlsx;
        const char* ods;  // LibreOffice's conversion of the .xlsx
    };
    // digits15 against digits16 shows the cut-over: fifteen digits stay plain, sixteen come back
    // in E notation with fifteen significant digits. percent and currency give the stored number
    // (0.125, 1234.56), not a formatted "12.5%" or a currency sign.
    const Row rows[] = {
        {"shared", "Ivanov Ivan", "Ivanov Ivan"},
        {"padded", "  padded text  ", "  padded text  "},
        {"blanks", "   ", "   "},
        {"cyrillic", "Петров Пётр", "Петров Пётр"},
        {"phone", "79161234567", "79161234567"},
        {"digits15", "123456789012345", "123456789012345"},
        {"digits16", "1.23456789012346E+15", "1.23456789012346E+15"},
        {"decimal", "1234.5", "1234.5"},
        {"negative", "-42", "-42"},
        {"negdecimal", "-0.125", "-0.125"},
        {"percent", "0.125", "0.125"},
        {"currency", "1234.56", "1234.56"},
        {"date14", "1990-12-31", "1990-12-31"},
        {"datecustom", "1985-03-15", "1985-03-15"},
        {"datetime", "2024-03-15 13:45:30", "2024-03-15 13:45:30"},
        {"true", "True", "True"},
        {"false", "False", "False"},
        {"formulanumber", "5", "5"},
        {"formulatext", "ab", "ab"},
        // The .xlsx keeps the carriage return (written as _x000D_); the
        // conversion made two paragraphs of it.
        {"crlf", "line1\r\nline2", "line1\nline2"},
        {"multiline", "first\nsecond", "first\nsecond"},
        {"rich", "bold plain", "bold plain"},
        {"small", "1.2345E-05", "1.2345E-05"},
        {"big", "1E+20", "1E+20"},
    };
    // Each label becomes two data rows, "xlsx <label>" and "ods <label>", so a failure names both
    // format and kind.
    for (const Row& row : rows) {
        QTest::addRow("xlsx %s", row.label) << "values.xlsx" << row.label << QString::fromUtf8(row.xlsx);
        QTest::addRow("ods %s", row.label) << "values.ods" << row.label << QString::fromUtf8(row.ods);
    }
}

void TestWorkbookReader::ValuesOfEachKind()
{
    QFETCH(QString, file);
    QFETCH(QString, label);
    QFETCH(QString, expected);
    WorkbookReader reader;
    reader.OpenWorkbook(Fixture(file));
    // Rows are found by their label, not by fixed position, so the fixture script may reorder the
    // values sheet.
    const std::map<QString, int> rows = LabelRows(reader);
    // Checked before at(), which throws std::out_of_range for a missing key; this way the failure
    // message names the label.
    QVERIFY2(rows.count(label), qPrintable(label));
    QCOMPARE(reader.CellText(rows.at(label), 2), expected);
    // Nothing beside the value.
    QCOMPARE(reader.CellText(rows.at(label), 3), QString());
}

void TestWorkbookReader::ErrorValueNamesCellAndFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("code");
    // A formula whose cached result is an error, and a typed-in error.
    QTest::newRow("xlsx formula") << "values.xlsx"
                                  << "B21"
                                  << "#DIV/0!";
    // Row 21 of both values workbooks holds the formula with the division error; the .ods is the
    // conversion of the .xlsx.
    QTest::newRow("ods formula") << "values.ods"
                                 << "B21"
                                 << "#DIV/0!";
    QTest::newRow("xlsx typed") << "openpyxl.xlsx"
                                << "B5"
                                << "#N/A";
    // Each producer's .ods (make-error-fixtures.py): rows 2-5 formulas
    // giving an error, rows 6-12 each error constant. LibreOffice shows its
    // own code for OFFSET's error; it is an error all the same.
    const char* codes[] = {"#DIV/0!", "#VALUE!", "#REF!",  "#N/A",  "#NULL!", "#DIV/0!",
                           "#VALUE!", "#REF!",   "#NAME?", "#NUM!", "#N/A"};
    // Three producers times rows 2 to 12 make 33 data rows; row r takes codes[r - 2], so codes
    // holds exactly eleven entries.
    for (const char* producer : {"libreoffice", "gnumeric", "excel"}) {
        for (int row = 2; row <= 12; ++row) {
            // Row 4 is the OFFSET formula; for the other producers it expects codes[2], "#REF!",
            // but LibreOffice's file carries "Err:502".
            const bool libreOfficeOwn = QByteArrayView(producer) == "libreoffice" && row == 4;
            QTest::addRow("ods %s B%d", producer, row)
                << QStringLiteral("errors-%1.ods").arg(QLatin1String(producer)) << QStringLiteral("B%1").arg(row)
                << (libreOfficeOwn ? QStringLiteral("Err:502") : QString::fromLatin1(codes[row - 2]));
        }
    }
}

void TestWorkbookReader::ErrorValueNamesCellAndFile()
{
    QFETCH(QString, file);
    QFETCH(QString, cell);
    QFETCH(QString, code);
    WorkbookReader reader;
    reader.OpenWorkbook(Fixture(file));
    // Drops the column letter, so "B21" gives row 21; every cell here is in column B, which is why
    // the column is fixed at 2 below.
    const int row = cell.mid(1).toInt();
    try {
        // An error value throws instead of returning text, so reaching the QFAIL means the error
        // came back as an ordinary string.
        reader.CellText(row, 2);
        QFAIL("an error value gave a text");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(cell), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(file), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(code), qPrintable(error.Message()));
    }
    // The cells around it still read.
    QVERIFY(!reader.CellText(row, 1).isEmpty());
}

void TestWorkbookReader::OdsErrorTextTypedAsTextStaysText_data()
{
    QTest::addColumn<QString>("file");
    for (const char* file : {"errors-libreoffice.ods", "errors-gnumeric.ods", "errors-excel.ods"})
        QTest::newRow(file) << QString::fromLatin1(file);
}

// Row 13 of each errors file holds a string-typed cell whose text looks like an error code; it
// must read back as text and not throw.
void TestWorkbookReader::OdsErrorTextTypedAsTextStaysText()
{
    QFETCH(QString, file);
    WorkbookReader reader;
    reader.OpenWorkbook(Fixture(file));
    QCOMPARE(reader.CellText(13, 1), QStringLiteral("text"));
    QCOMPARE(reader.CellText(13, 2), QStringLiteral("#N/A"));
}

// Workbooks written by other programs, each with what sets it apart:
// openpyxl's absolute part targets and moved sheet, inline strings, the
// 1904 date system.
void TestWorkbookReader::FixtureCells_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");
    // Names each data row after file and cell, for example "openpyxl.xlsx R2C2".
    const auto cell = [](const char* file, int row, int column, const QString& text) {
        QTest::addRow("%s R%dC%d", file, row, column) << QString::fromLatin1(file) << row << column << text;
    };
    cell("openpyxl.xlsx", 1, 1, QStringLiteral("label"));
    cell("openpyxl.xlsx", 2, 2, QStringLiteral("Sidorova Anna"));
    cell("openpyxl.xlsx", 3, 2, QStringLiteral("74951234567"));
    cell("openpyxl.xlsx", 4, 2, QStringLiteral("1990-12-31"));
    cell("openpyxl.xlsx", 6, 2, QStringLiteral("True"));
    // Trailing blanks of an inline string are kept, not trimmed.
    cell("inline.xlsx", 2, 2, QStringLiteral("Inline Text  "));
    cell("inline.xlsx", 3, 2, QStringLiteral("a\r\nb"));
    cell("inline.xlsx", 4, 2, QStringLiteral("89031234567"));
    // The same calendar dates as in the 1900-system files: the reader must apply the 1904 epoch
    // before formatting.
    cell("date1904.xlsx", 2, 2, QStringLiteral("1990-12-31"));
    cell("date1904.xlsx", 3, 2, QStringLiteral("2001-02-03 04:05:06"));
}

void TestWorkbookReader::FixtureCells()
{
    QFETCH(QString, file);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, text);
    WorkbookReader reader;
    reader.OpenWorkbook(Fixture(file));
    QCOMPARE(reader.CellText(row, column), text);
}

void TestWorkbookReader::OdsParagraphsSpacesAndRepeats()
{
    WorkbookReader reader;
    reader.OpenWorkbook(Fixture(QStringLiteral("paragraphs.ods")));
    // Several paragraphs in one .ods cell join with single newlines, with no newline after the
    // last.
    QCOMPARE(reader.CellText(2, 2), QStringLiteral("first line\nsecond line\nthird"));
    // Runs of spaces, leading and inside, come back at their full count.
    QCOMPARE(reader.CellText(3, 2), QStringLiteral("  two  leading,   three inside"));
    QCOMPARE(reader.CellText(4, 2), QStringLiteral("a\tb"));
    // One row repeated five times, its cell repeated over B to E.
    for (int row = 5; row <= 9; ++row) {
        // Column A and column F stay empty on the repeated rows, so the cell repeat covers exactly
        // columns B to E and no further.
        QCOMPARE(reader.CellText(row, 1), QString());
        for (int column = 2; column <= 5; ++column)
            QCOMPARE(reader.CellText(row, column), QStringLiteral("same"));
        QCOMPARE(reader.CellText(row, 6), QString());
    }
    // Row 10 must follow the five repeated rows directly, which shows the row repeat advanced the
    // row counter by five and not by one.
    QCOMPARE(reader.CellText(10, 1), QStringLiteral("after"));
    QCOMPARE(reader.CellText(10, 2), QStringLiteral("7"));
    QCOMPARE(reader.CellText(11, 2), QStringLiteral("True"));
}

void TestWorkbookReader::SecondSheetIsNeverRead()
{
    // Same workbook with its second sheet's XML broken: the first still loads.
    WorkbookReader reader;
    // Only sheet two of this workbook holds broken XML; the open succeeds because only the first
    // sheet is parsed.
    reader.OpenWorkbook(Fixture(QStringLiteral("bad-second-sheet.xlsx")));
    QCOMPARE(reader.CellText(2, 2), QStringLiteral("Ivanov Ivan"));
    // And the values of the second sheet do not show through.
    WorkbookReader values;
    // values.ods also has a second sheet; these two cells must match the first sheet's header and
    // cyrillic row.
    values.OpenWorkbook(Fixture(QStringLiteral("values.ods")));
    QCOMPARE(values.CellText(1, 1), QStringLiteral("label"));
    QCOMPARE(values.CellText(5, 2), QStringLiteral("Петров Пётр"));
}

void TestWorkbookReader::CellTextFollowsSystemLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("decimal");
    QTest::newRow("ru_RU") << "ru_RU"
                           << "31.12.1990"
                           << "1234,5";
    QTest::newRow("de_DE") << "de_DE"
                           << "31.12.1990"
                           << "1234,5";
    QTest::newRow("en_US") << "en_US"
                           << "12/31/1990"
                           << "1234.5";
    QTest::newRow("C") << "C"
                       << "1990-12-31"
                       << "1234.5";
}

void TestWorkbookReader::CellTextFollowsSystemLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, date);
    QFETCH(QString, decimal);
    // Only the default QLocale changes here; the reader is expected to format dates and decimals
    // by it at read time.
    QLocale::setDefault(QLocale(locale));
    for (const char* file : {"values.xlsx", "values.ods"}) {
        WorkbookReader reader;
        reader.OpenWorkbook(Fixture(QString::fromLatin1(file)));
        const std::map<QString, int> rows = LabelRows(reader);
        QCOMPARE(reader.CellText(rows.at(QStringLiteral("date14")), 2), date);
        QCOMPARE(reader.CellText(rows.at(QStringLiteral("decimal")), 2), decimal);
        // The phone number stays a plain run of digits in every locale, with no group separators
        // and no exponent.
        QCOMPARE(reader.CellText(rows.at(QStringLiteral("phone")), 2), QStringLiteral("79161234567"));
    }
}

void TestWorkbookReader::RefusesBadFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reason");
    // Each reason is matched as a case-insensitive substring of the error message, next to the
    // full path.
    QTest::newRow("missing") << "no-such-file.xlsx"
                             << "does not exist";
    // Fixture(".") names the fixture folder itself, so OpenWorkbook gets a folder instead of a
    // file.
    QTest::newRow("folder") << "."
                            << "folder";
    QTest::newRow("plain text") << "not-a-workbook.xlsx"
                                << "not a workbook";
    QTest::newRow("cut in half") << "corrupt.xlsx"
                                 << "zip";
    QTest::newRow("entity expansion") << "entities.xlsx"
                                      << "document type declaration";
    QTest::newRow("row number out of range") << "huge-row.xlsx"
                                             << "99999999";
    // XFD is the last column a spreadsheet may have (16384), so XFE1 sits one column past it.
    QTest::newRow("column out of range") << "huge-column.xlsx"
                                         << "XFE1";
    QTest::newRow("worksheet XML cut short") << "truncated-sheet.xlsx"
                                             << "sheet1.xml";
    QTest::newRow("shared string index out of range") << "bad-sst-index.xlsx"
                                                      << "does not exist";
    QTest::newRow("ods repeated past the cell limit") << "repeat-bomb.ods"
                                                      << "more than";
    // A text file with no workbook signature, given to the reader as if it were one.
    QTest::newRow("fixture generator") << "make-fixtures.py"
                                       << "not a workbook";
    // A zip package of a text document, which is not a spreadsheet.
    QTest::newRow("text document package") << "word.docx"
                                           << "not a workbook";
}

void TestWorkbookReader::RefusesBadFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, reason);
    const QString path = Fixture(file);
    WorkbookReader reader;
    try {
        reader.OpenWorkbook(path);
        QFAIL("the file opened");
    } catch (const VelmoraError& error) {
        // Every refusal must name the full path it was given, not only the file name.
        QVERIFY2(error.Message().contains(path), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(reason, Qt::CaseInsensitive), qPrintable(error.Message()));
    }
}

// The cell bound of each format, set just below and at what a small
// fixture holds: the real bound (16 columns of every row) would need a
// file of 16 million cells.
void TestWorkbookReader::SheetPastTheCellBoundIsRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("xlsx") << Fixture(QStringLiteral("values.xlsx"));
    QTest::newRow("ods") << Fixture(QStringLiteral("values.ods"));
    // The .xls fixture lives in its own folder, outside VELMORA_READER_FIXTURES.
    QTest::newRow("xls") << QStringLiteral(VELMORA_XLS_FIXTURES "/cells.xls");
}

void TestWorkbookReader::SheetPastTheCellBoundIsRefused()
{
    QFETCH(QString, path);
    // The count of the real first sheet sets both bounds; if it held 60 cells, maxCells 60 opens
    // and maxCells 59 throws "more than 59 cells".
    const std::int64_t cells = LoadFirstSheet(path).CellCount();
    // At least two cells, so the tighter bound cells - 1 is still positive.
    QVERIFY(cells > 1);

    WorkbookReader atTheBound(SheetLimits{.maxCells = cells});
    atTheBound.OpenWorkbook(path);
    WorkbookReader pastTheBound(SheetLimits{.maxCells = cells - 1});
    try {
        pastTheBound.OpenWorkbook(path);
        QFAIL("the sheet opened past the cell bound");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(path), qPrintable(error.Message()));
        const QString reason = QStringLiteral("more than %1 cells").arg(cells - 1);
        QVERIFY2(error.Message().contains(reason), qPrintable(error.Message()));
    }
}

// A zip member whose bytes no longer match its stored CRC: one byte is
// changed after the checksum was taken, where `marker` stands. Every part a
// reader takes data from is refused so, also where the change lies past
// everything the reader needs (the second table of content.xml).
void TestWorkbookReader::PartDamagedAfterWhatIsReadIsRefused_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<QByteArray>("marker");  // changed in place, case flipped
    QTest::addColumn<QString>("part");

    const QByteArray odsContent =
        "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>"
        "<table:table table:name=\"First\"><table:table-row><table:table-cell office:value-type=\"string\">"
        "<text:p>first sheet</text:p></table:table-cell></table:table-row></table:table>"
        "<table:table table:name=\"Second\"><table:table-row><table:table-cell office:value-type=\"string\">"
        "<text:p>second sheet</text:p></table:table-cell></table:table-row></table:table>"
        "</office:spreadsheet></office:body></office:document-content>";
    // The test searches the zip bytes for each marker, so the entries' text must lie in the buffer
    // as is; the at >= 0 check in the test confirms it.
    const QByteArray ods =
        StoredZip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", odsContent}});
    QTest::newRow("ods, first table") << ods << QByteArray("first sheet") << "content.xml";
    // The second table lies past the first sheet the loader needs, yet the whole part's CRC still
    // has to be checked.
    QTest::newRow("ods, second table, never parsed") << ods << QByteArray("second sheet") << "content.xml";

    const QByteArray sheet = "<worksheet " + SpreadsheetNs
                             + "><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>"
                               "<pageMargins left=\"0.7\"/></worksheet>";
    // One worksheet plus a shared-strings part holding the string that cell A1 refers to with
    // index 0.
    const QByteArray xlsx =
        OneSheetXlsx(sheet, "sharedStrings", "<sst " + SpreadsheetNs + "><si><t>shared text</t></si></sst>");
    // pageMargins comes after sheetData, so the damage sits past every cell the loader reads.
    QTest::newRow("xlsx, worksheet past its cells") << xlsx << QByteArray("pageMargins") << "xl/sheet1.xml";
    QTest::newRow("xlsx, shared strings") << xlsx << QByteArray("shared text") << "xl/part2.xml";
    QTest::newRow("xlsx, workbook part") << xlsx << QByteArray("sheet name") << "xl/workbook.xml";
}

void TestWorkbookReader::PartDamagedAfterWhatIsReadIsRefused()
{
    QFETCH(QByteArray, zip);
    QFETCH(QByteArray, marker);
    QFETCH(QString, part);
    // The marker must occur exactly once, so the flipped byte is known to lie in the part named by
    // the data row.
    const qsizetype at = zip.indexOf(marker);
    QVERIFY(at >= 0);
    QCOMPARE(zip.indexOf(marker, at + 1), -1);
    // Flipping the case of the first byte changes one byte and keeps every length, so the zip
    // headers and offsets stay valid and only the CRC no longer matches; "first sheet" becomes
    // "First sheet".
    zip[at] = QChar::fromLatin1(zip[at]).isUpper() ? QChar::fromLatin1(zip[at]).toLower().toLatin1()
                                                   : QChar::fromLatin1(zip[at]).toUpper().toLatin1();
    // Only the .ods buffer holds the OpenDocument mimetype text, which selects the loader.
    const bool ods = zip.contains("opendocument");
    // The archive is read from memory under the name "damaged", bypassing WorkbookReader's file
    // checks.
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenBuffer(zip, QStringLiteral("damaged"));
    try {
        if (ods)
            LoadOdsFirstSheet(*archive);
        else
            LoadXlsxFirstSheet(*archive);
        QFAIL("the damaged workbook was read");
    } catch (const VelmoraError& error) {
        // The message must name the damaged part and the CRC check as the cause.
        const QString expected = QStringLiteral("the part \"%1\" is damaged (CRC error)").arg(part);
        QVERIFY2(error.Message().contains(expected), qPrintable(error.Message()));
    }
}

void TestWorkbookReader::EmptyFirstSheetOpensEmpty()
{
    // A source with nobody in it: the run's block guard, not the reader,
    // stands between it and blocking everybody.
    WorkbookReader reader;
    // An empty first sheet opens without error and every cell reads empty, including cells far
    // from A1.
    reader.OpenWorkbook(Fixture(QStringLiteral("empty-first.xlsx")));
    QCOMPARE(reader.CellText(1, 1), QString());
    QCOMPARE(reader.CellText(2, 10), QString());
}

void TestWorkbookReader::HugeSharedStringCountIsNotTrusted()
{
    WorkbookReader reader;
    // This file's shared-strings part declares a far larger count than it holds; loading still
    // succeeds and the one real string reads.
    reader.OpenWorkbook(Fixture(QStringLiteral("huge-sst-count.xlsx")));
    QCOMPARE(reader.CellText(1, 1), QStringLiteral("only one"));
}

void TestWorkbookReader::ZipBombIsBoundedByWhatInflates()
{
    const QString path = Fixture(QStringLiteral("bomb.xlsx"));
    // 64 MiB of blanks within the default limits: it loads.
    WorkbookReader reader;
    // The bomb inflates to 64 MiB of blanks, which the default limits allow.
    reader.OpenWorkbook(path);
    QCOMPARE(reader.CellText(1, 1), QStringLiteral("x"));

    // Under tighter limits the same file is refused, per part and in total.
    ZipLimits perEntry;
    // 16 << 20 is 16 MiB, a quarter of what the bomb inflates to. Each ZipLimits sets one bound
    // and keeps the default for the other, so each trips on its own.
    perEntry.maxEntryBytes = 16 << 20;
    ZipLimits total;
    total.maxTotalBytes = 16 << 20;
    for (const ZipLimits& limits : {perEntry, total}) {
        // OpenFile takes explicit limits, which the WorkbookReader calls above do not.
        std::unique_ptr<ZipArchive> archive = ZipArchive::OpenFile(path, limits);
        try {
            LoadXlsxFirstSheet(*archive);
            QFAIL("the bomb loaded");
        } catch (const VelmoraError& error) {
            QVERIFY2(error.Message().contains(QLatin1String("zip bomb")), qPrintable(error.Message()));
            QVERIFY2(error.Message().contains(path), qPrintable(error.Message()));
        }
    }
}

void TestWorkbookReader::OpeningLeavesFileAndFolderUntouched()
{
    QTemporaryDir dir;
    // The copies go to a fresh temporary folder that nothing else writes to during the test.
    QVERIFY(dir.isValid());
    for (const char* name : {"values.xlsx", "values.ods"}) {
        const QString copy = dir.filePath(QString::fromLatin1(name));
        QVERIFY(QFile::copy(Fixture(QString::fromLatin1(name)), copy));
        // Read-only on disk too: a reader that opened it for writing fails.
        QVERIFY(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
    }
    // The folder itself ("."), not its parent: other programs write there.
    const QDir::Filters listed = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotDot;
    // NoDotDot keeps "." in the listing, so changes to the folder entry show up too; Hidden and
    // System catch lock files a program might hide.
    const QStringList before = QDir(dir.path()).entryList(listed);
    // Content digest and modification time per entry, to compare after both workbooks have been
    // read.
    std::map<QString, std::pair<QByteArray, QDateTime>> state;
    for (const QString& name : before)
        state[name] = {FileDigest(dir.filePath(name)), QFileInfo(dir.filePath(name)).lastModified()};

    WorkbookReader reader;
    for (const QString& name : {QStringLiteral("values.xlsx"), QStringLiteral("values.ods")}) {
        // The same reader opens one workbook after another, with CloseWorkbook between them.
        reader.OpenWorkbook(dir.filePath(name));
        QCOMPARE(reader.CellText(2, 2), QStringLiteral("Ivanov Ivan"));
        // While it is open, no lock or temporary file lies beside it.
        QCOMPARE(QDir(dir.path()).entryList(listed), before);
        reader.CloseWorkbook();
    }
    // After both closes, the folder holds the same entries, with the same contents and times as
    // before.
    QCOMPARE(QDir(dir.path()).entryList(listed), before);
    for (const QString& name : before) {
        QCOMPARE(FileDigest(dir.filePath(name)), state[name].first);
        QCOMPARE(QFileInfo(dir.filePath(name)).lastModified(), state[name].second);
    }
}

void TestWorkbookReader::NoApplicationBehindTheReader()
{
    WorkbookReader reader;
    // AttachApplication reports false, meaning no application was started for the reader to leave
    // later.
    QVERIFY(!reader.AttachApplication());
    reader.OpenWorkbook(Fixture(QStringLiteral("inline.xlsx")));
    reader.CloseWorkbook();
    // LeaveApplication must be harmless with either flag, even though nothing was attached.
    reader.LeaveApplication(true);
    reader.LeaveApplication(false);
    // A later run opens another workbook with the same reader.
    reader.OpenWorkbook(Fixture(QStringLiteral("openpyxl.xlsx")));
    QCOMPARE(reader.CellText(2, 2), QStringLiteral("Sidorova Anna"));
}

// Runs the tests without a GUI application; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestWorkbookReader)
#include "TestWorkbookReader.moc"
