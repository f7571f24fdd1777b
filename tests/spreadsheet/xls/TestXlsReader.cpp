/*
 * Checks the .xls reader from three sides: fixture files loaded through LoadXlsFirstSheet, byte
 * streams assembled in memory with the XlsTestBuilder helpers and read through ReadXlsFirstSheet,
 * and a fixture opened through WorkbookReader, which turns cells into text. The
 * anonymous-namespace helpers wrap record bodies into a BIFF8 or BIFF5 workbook inside a compound
 * file, so each data row needs only the globals and the first sheet's records. Find takes 1-based
 * rows and columns while records take 0-based ones, so a record at (0,0) is checked at (1,1).
 * Well-formed input is compared cell by cell in CompareCell. Malformed input must raise an error
 * whose text contains the expected phrase.
 */
#include "SheetLoaders.h"
#include "VelmoraError.h"
#include "WorkbookReader.h"
#include "XlsFormatError.h"
#include "XlsTestBuilder.h"
#include "XlsWorkbook.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>

#ifndef XLS_FIXTURE_DIR
#error "XLS_FIXTURE_DIR must name the .xls fixture folder"
#endif

using Kind = CellValue::Kind;
// Registers the enum so it can be a data column and a QFETCH type.
Q_DECLARE_METATYPE(CellValue::Kind)

namespace {

QString Fixture(const QString& name)
{
    // The folder is fixed at build time by XLS_FIXTURE_DIR; every fixture name is taken relative
    // to it.
    return QStringLiteral(XLS_FIXTURE_DIR "/") + name;
}

// The long strings the fixture generator writes: distinct characters in a
// repeating pattern.
QString LongCyrillic(int length)
{
    QString s;
    // Cycles through 32 code points from U+0410, so 9000 characters repeat the cycle 281 times
    // with 8 left over; a character lost or shifted at a CONTINUE boundary breaks the match.
    for (int i = 0; i < length; ++i)
        s.append(QChar(0x0410 + i % 32));
    return s;
}

// Same scheme with the 26 letters a to z: 10000 characters give 384 full cycles and 16 more.
QString LongLatin(int length)
{
    QString s;
    for (int i = 0; i < length; ++i)
        s.append(QChar(u'a' + i % 26));
    return s;
}

// Record types used to hand-build streams; the reader has to recognise these values for the built
// rows to read as expected.
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kShrFmla = 0x04BC;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kFormat = 0x041E;
constexpr std::uint16_t kCodePage = 0x0042;
constexpr std::uint16_t kWsBool = 0x0081;
constexpr std::uint16_t kBoundSheet = 0x0085;

// Wraps globals and one sheet's records into a BIFF8 stream named "Workbook" inside a compound
// file; the sheet list holds this one sheet.
QByteArray Worksheet8(const QByteArray& globals, const QByteArray& sheetRecords)
{
    return BuildCompoundFile(
        {{QStringLiteral("Workbook"), BuildWorkbookStream(globals, {BiffSheet{0, 0x0010, sheetRecords}})}});
}

// Like Worksheet8, but the stream is named "Book" and 0x0500 goes to BuildWorkbookStream as the
// version, which the BIFF5 rows need for code-page text and BIFF5 STRING records.
QByteArray Worksheet5(const QByteArray& globals, const QByteArray& sheetRecords)
{
    return BuildCompoundFile(
        {{QStringLiteral("Book"), BuildWorkbookStream(globals, {BiffSheet{0, 0x0010, sheetRecords}}, 0x0500)}});
}

// XF record whose second field is the number format index, with 16 zero bytes after it. XFs are
// numbered in the order written, so in Xf(0) + Xf(14) cell XF index 1 picks format 14.
QByteArray Xf(std::uint16_t format)
{
    return Record(kXf, U16Bytes(0) + U16Bytes(format) + QByteArray(16, '\0'));
}

// NUMBER record: cell header, then an 8-byte double. With the default xf of 0, no built row gets a
// date format.
QByteArray NumberRecord(std::uint16_t row, std::uint16_t column, double value, std::uint16_t xf = 0)
{
    return Record(kNumber, CellHeader(row, column, xf) + F64Bytes(value));
}

QByteArray FormulaRecord(std::uint16_t row, std::uint16_t column, const QByteArray& result, std::uint16_t xf = 0)
{
    // Result, flags, calculation chain, and an empty token list.
    return Record(kFormula, CellHeader(row, column, xf) + result + U16Bytes(0) + U32Bytes(0) + U16Bytes(0));
}

// An 8-byte formula result with a kind byte first and its value in the third byte, ending in two
// 0xFF bytes. Results built with it read back as text, Boolean, error or empty text, while an
// F64Bytes result reads as a number.
QByteArray SpecialResult(std::uint8_t type, std::uint8_t value)
{
    QByteArray r(8, '\0');
    r[0] = static_cast<char>(type);
    r[2] = static_cast<char>(value);
    r[6] = '\xFF';
    r[7] = '\xFF';
    return r;
}

// SST record whose two leading counts both equal unique, followed by each string as 8-bit BIFF8
// text; unique need not match strings.size(), which the "SST count beyond its data" row relies on.
QByteArray SharedStrings(std::uint32_t unique, const QStringList& strings)
{
    QByteArray data = U32Bytes(unique) + U32Bytes(unique);
    for (const QString& s : strings)
        data += Biff8String(s, false);
    return Record(kSst, data);
}

}  // namespace

class TestXlsReader : public QObject {
    Q_OBJECT

private slots:
    void ReadsFixtureCells_data();
    void ReadsFixtureCells();
    void ReadsLongSharedStringsAcrossContinue();
    void ReadsOnlyTheFirstSheet_data();
    void ReadsOnlyTheFirstSheet();
    void ReadsBuiltWorkbooks_data();
    void ReadsBuiltWorkbooks();
    void PicksFirstWorksheet();
    void RejectsBuiltWorkbooks_data();
    void RejectsBuiltWorkbooks();
    void RejectsUnreadableFiles_data();
    void RejectsUnreadableFiles();
    void GivesCellTextsThroughWorkbookReader_data();
    void GivesCellTextsThroughWorkbookReader();
    void ErrorCellEndsReadingThroughWorkbookReader();

private:
    static void CompareCell(const SheetCells& cells, int row, int column, Kind kind, double number,
                            const QString& text);
};

// An expected kind of Empty means Find must return null. Text and Error compare text exactly.
// Every other kind compares number within a relative 1e-9, never less than 1e-9 absolute: for
// 45366 the gap may reach about 4.5e-5 of a day, near four seconds.
void TestXlsReader::CompareCell(const SheetCells& cells, int row, int column, Kind kind, double number,
                                const QString& text)
{
    const CellValue* cell = cells.Find(row, column);
    if (kind == Kind::Empty) {
        QVERIFY2(!cell, "the cell should be empty");
        return;
    }
    QVERIFY2(cell, "the cell is missing");
    QCOMPARE(cell->kind, kind);
    switch (kind) {
    case Kind::Text:
    case Kind::Error:
        QCOMPARE(cell->text, text);
        break;
    default:
        QVERIFY2(std::abs(cell->number - number) <= 1e-9 * std::max(1.0, std::abs(number)),
                 qPrintable(QStringLiteral("%1 instead of %2").arg(cell->number, 0, 'g', 17).arg(number, 0, 'g', 17)));
        break;
    }
}

void TestXlsReader::ReadsFixtureCells_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<double>("number");
    QTest::addColumn<QString>("text");

    // Unlike the public corpus rows, these rows are named by what they cover, such as "shared
    // string".
    const auto text = [](const char* name, const char* file, int row, int column, const QString& value) {
        QTest::newRow(name) << file << row << column << Kind::Text << 0.0 << value;
    };
    const auto number = [](const char* name, const char* file, int row, int column, Kind kind, double value) {
        QTest::newRow(name) << file << row << column << kind << value << QString();
    };
    const auto error = [](const char* name, const char* file, int row, int column, const char* code) {
        QTest::newRow(name) << file << row << column << Kind::Error << 0.0 << QString::fromLatin1(code);
    };

    // Written by xlwt: shared strings, RK/MULRK/NUMBER numbers, XF formats.
    text("shared string", "cells.xls", 1, 1, QStringLiteral("Plain text"));
    text("Cyrillic shared string", "cells.xls", 1, 2, QStringLiteral("Иванов Иван Иванович"));
    text("rich text string", "cells.xls", 1, 3, QStringLiteral("Bold and plain"));
    text("blanks kept", "cells.xls", 1, 6, QStringLiteral("  "));
    text("Latin-1 and euro", "cells.xls", 1, 7, QStringLiteral("Ünïcödé ½ €"));
    // Beyond the largest RK integer tested below (536870911), so this value cannot arrive as an RK
    // integer.
    number("telephone number", "cells.xls", 2, 1, Kind::Number, 79161234567.0);
    number("small integer", "cells.xls", 2, 2, Kind::Number, 42);
    number("decimal", "cells.xls", 2, 3, Kind::Number, 3.14);
    number("negative integer", "cells.xls", 2, 4, Kind::Number, -42);
    number("negative fraction", "cells.xls", 2, 5, Kind::Number, -0.5);
    number("decimal beyond RK", "cells.xls", 2, 6, Kind::Number, 1234567.891);
    number("one tenth", "cells.xls", 2, 7, Kind::Number, 0.1);
    number("fourteen digits", "cells.xls", 2, 8, Kind::Number, 12345678901234.0);
    number("zero", "cells.xls", 2, 9, Kind::Number, 0);
    number("largest RK integer", "cells.xls", 2, 10, Kind::Number, 536870911);
    // 2024-03-15 is serial 45366; 13:45 is 0.5729166... of a day.
    number("date, built-in format 14", "cells.xls", 3, 1, Kind::Date, 45366);
    number("date, DD.MM.YYYY", "cells.xls", 3, 2, Kind::Date, 45366);
    // 13:45 is 825 minutes, and 825 / 1440 ≈ 0.5729, giving about 45366.5729.
    number("date and time", "cells.xls", 3, 3, Kind::Date, 45366 + (13 * 60 + 45) / 1440.0);
    // 49530 / 86400 ≈ 0.5733 with no day part: a time-only format still gives Kind::Date.
    number("time only", "cells.xls", 3, 4, Kind::Date, (13 * 3600 + 45 * 60 + 30) / 86400.0);
    // These four formats hold date letters only inside quotes, brackets, after an escape, or not
    // at all, so 2.5 stays a Number.
    number("quoted letters are no date", "cells.xls", 3, 5, Kind::Number, 2.5);
    number("colour in brackets is no date", "cells.xls", 3, 6, Kind::Number, 2.5);
    number("escaped letter is no date", "cells.xls", 3, 7, Kind::Number, 2.5);
    number("percent", "cells.xls", 3, 8, Kind::Number, 2.5);
    number("date, built-in format 15", "cells.xls", 3, 9, Kind::Date, 45366);
    number("true", "cells.xls", 4, 1, Kind::Boolean, 1);
    number("false", "cells.xls", 4, 2, Kind::Boolean, 0);
    error("#N/A", "cells.xls", 4, 3, "#N/A");
    error("#DIV/0!", "cells.xls", 4, 4, "#DIV/0!");
    error("#VALUE!", "cells.xls", 4, 5, "#VALUE!");
    error("#REF!", "cells.xls", 4, 6, "#REF!");
    error("#NAME?", "cells.xls", 4, 7, "#NAME?");
    error("#NUM!", "cells.xls", 4, 8, "#NUM!");
    error("#NULL!", "cells.xls", 4, 9, "#NULL!");
    // Column 201 is within the sheet, unlike column 20001 in RejectsBuiltWorkbooks.
    text("far column", "cells.xls", 6, 201, QStringLiteral("far"));
    // Kind::Empty rows require Find to return null, both inside a used row and in a row with no
    // cells.
    number("empty cell in a used row", "cells.xls", 1, 8, Kind::Empty, 0);
    number("empty row", "cells.xls", 5, 1, Kind::Empty, 0);
    // The 1904 date system: serials are 1462 days smaller in the file.
    number("1904 date", "dates-1904.xls", 1, 1, Kind::Date, 45366);
    // The quarter day survives the 1904 shift: 45366.25.
    number("1904 date and time", "dates-1904.xls", 2, 1, Kind::Date, 45366.25);
    // A number with no date format is read as 5, not moved by the date system.
    number("1904 plain number", "dates-1904.xls", 3, 1, Kind::Number, 5);
    // Saved by LibreOffice with the formulas' cached results.
    number("formula number", "formulas.xls", 1, 2, Kind::Number, 42);
    number("formula true", "formulas.xls", 1, 3, Kind::Boolean, 1);
    number("formula false", "formulas.xls", 1, 4, Kind::Boolean, 0);
    error("formula #DIV/0!", "formulas.xls", 1, 5, "#DIV/0!");
    error("formula #N/A", "formulas.xls", 1, 6, "#N/A");
    number("formula date", "formulas.xls", 1, 7, Kind::Date, 45366);
    number("formula fraction", "formulas.xls", 1, 8, Kind::Number, 2.625);
    // Checking columns 1 and 5 covers the first and last entries of the MULRK run.
    number("MULRK first", "formulas.xls", 2, 1, Kind::Number, 1);
    number("MULRK last", "formulas.xls", 2, 5, Kind::Number, 5);
    text("LibreOffice shared string", "formulas.xls", 3, 2, QStringLiteral("Текст"));
    number("LibreOffice big number", "formulas.xls", 3, 3, Kind::Number, 12345678901.0);
}

void TestXlsReader::ReadsFixtureCells()
{
    QFETCH(QString, file);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(Kind, kind);
    QFETCH(double, number);
    QFETCH(QString, text);

    // Each row loads the whole file again.
    const SheetCells cells = LoadXlsFirstSheet(Fixture(file));
    CompareCell(cells, row, column, kind, number, text);
}

void TestXlsReader::ReadsLongSharedStringsAcrossContinue()
{
    // Each string is longer than one record: the shared-string table goes on
    // in CONTINUE records, each repeating the string's option byte.
    const SheetCells cells = LoadXlsFirstSheet(Fixture(QStringLiteral("cells.xls")));
    // QVERIFY returns from the test on a missing cell, so the Find(...)->text below is never
    // reached through null.
    QVERIFY(cells.Find(1, 4));
    QCOMPARE(cells.Find(1, 4)->text, LongCyrillic(9000));
    QVERIFY(cells.Find(1, 5));
    QCOMPARE(cells.Find(1, 5)->text, LongLatin(10000));
}

void TestXlsReader::ReadsOnlyTheFirstSheet_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("cellCount");

    // The first sheets are named "Staff", "Даты" and "Formulas"; the second
    // sheet of cells.xls is the one named "Sheet1".
    QTest::newRow("cells.xls") << "cells.xls" << qint64(36);
    // A higher count would mean cells of a later sheet were merged in; a lower one, that cells
    // were lost.
    QTest::newRow("dates-1904.xls") << "dates-1904.xls" << qint64(3);
    QTest::newRow("formulas.xls") << "formulas.xls" << qint64(17);
}

void TestXlsReader::ReadsOnlyTheFirstSheet()
{
    QFETCH(QString, file);
    QFETCH(qint64, cellCount);

    const SheetCells cells = LoadXlsFirstSheet(Fixture(file));
    QCOMPARE(cells.CellCount(), cellCount);
}

void TestXlsReader::ReadsBuiltWorkbooks_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<double>("number");
    QTest::addColumn<QString>("text");

    // A shared string whose characters go on in a CONTINUE record that
    // switches from 8-bit to 16-bit characters, and whose rich text run and
    // phonetic data are split across the next one.
    {
        // Three strings: "Hello", the split one, then "Tail". The split string's header asks for 6
        // characters with option 0x0C, 1 rich text run and 6 phonetic bytes; only "ABC" fits
        // before the SST record ends.
        QByteArray sst = U32Bytes(3) + U32Bytes(3) + Biff8String(QStringLiteral("Hello"), false);
        sst += U16Bytes(6) + QByteArray(1, '\x0C') + U16Bytes(1) + U32Bytes(6) + QByteArray("ABC");
        // The CONTINUE opens with a fresh option byte, 0x01, so the remaining 3 characters are
        // read as 16-bit units: 3 + 3 = 6 characters in all.
        QByteArray continued1 = QByteArray(1, '\x01') + U16Bytes(0x0414) + U16Bytes(0x0415) + U16Bytes(0x0416);
        continued1 += QByteArray("\x01\x00", 2);  // first half of the run
        // The run's last 2 bytes and the 6 phonetic bytes must be skipped whole for "Tail" to
        // start at its own string header.
        QByteArray continued2 = QByteArray("\x02\x00", 2) + QByteArray("phonet", 6);
        continued2 += Biff8String(QStringLiteral("Tail"), false);
        const QByteArray globals = Record(kSst, sst) + Record(kContinue, continued1) + Record(kContinue, continued2);
        QByteArray sheet;
        // LABELSST cells (0,0), (0,1) and (0,2) point at strings 0, 1 and 2, and are checked at
        // (1,1) to (1,3).
        for (std::uint16_t i = 0; i < 3; ++i)
            sheet += Record(kLabelSst, CellHeader(0, i) + U32Bytes(i));
        const QByteArray file = Worksheet8(globals, sheet);
        QTest::newRow("SST before a split string") << file << 1 << 1 << Kind::Text << 0.0 << "Hello";
        QTest::newRow("SST string split with width change")
            << file << 1 << 2 << Kind::Text << 0.0 << QStringLiteral("ABCДЕЖ");
        QTest::newRow("SST string after split runs") << file << 1 << 3 << Kind::Text << 0.0 << "Tail";
    }
    // A table that claims four billion strings but holds two.
    {
        // Reading must stop at the record's data, not at the claimed 4294967295 strings; the cell
        // at record (4,2) points at index 1 and is checked at (5,3).
        const QByteArray file =
            Worksheet8(SharedStrings(0xFFFFFFFFu, {"one", "two"}), Record(kLabelSst, CellHeader(4, 2) + U32Bytes(1)));
        QTest::newRow("SST count beyond its data") << file << 5 << 3 << Kind::Text << 0.0 << "two";
    }
    // Formula results of every kind; a text result follows in a STRING
    // record, after a shared formula record, and goes on in a CONTINUE.
    {
        // XF 0 has format 0 and XF 1 format 14, the built-in date format, so only the formula
        // written with xf 1 becomes a Date.
        const QByteArray globals = Xf(0) + Xf(14);
        QByteArray sheet = FormulaRecord(0, 0, SpecialResult(0, 0));
        // A SHRFMLA record between the FORMULA and its STRING must be passed over for the text to
        // reach row 1.
        sheet += Record(kShrFmla, QByteArray(10, '\0'));
        // BIFF8 STRING: 5 characters with option byte 0 (8-bit), of which "Ab" fit; the CONTINUE's
        // option 0x01 switches the other 3 to 16-bit.
        sheet += Record(kString, U16Bytes(5) + QByteArray(1, '\0') + QByteArray("Ab"));
        sheet += Record(kContinue, QByteArray(1, '\x01') + U16Bytes(0x0412) + U16Bytes(0x0433) + U16Bytes(0x0434));
        sheet += FormulaRecord(1, 0, SpecialResult(1, 1));
        sheet += FormulaRecord(2, 0, SpecialResult(1, 0));
        sheet += FormulaRecord(3, 0, SpecialResult(2, 0x17));
        sheet += FormulaRecord(4, 0, SpecialResult(3, 0));
        // Through xf 1, 45366.5 reads as a Date; the result at row 6 with xf 0 stays a Number.
        sheet += FormulaRecord(5, 0, F64Bytes(45366.5), 1);
        sheet += FormulaRecord(6, 0, F64Bytes(-7.25));
        // A text result whose STRING record is missing.
        sheet += FormulaRecord(7, 0, SpecialResult(0, 0));
        // The NUMBER after the STRING-less formula is a cell of its own at row 9; row 8 is
        // expected to hold empty text.
        sheet += NumberRecord(8, 0, 1);
        const QByteArray file = Worksheet8(globals, sheet);
        QTest::newRow("formula text across CONTINUE") << file << 1 << 1 << Kind::Text << 0.0 << QStringLiteral("AbВгд");
        QTest::newRow("formula true") << file << 2 << 1 << Kind::Boolean << 1.0 << QString();
        QTest::newRow("formula false") << file << 3 << 1 << Kind::Boolean << 0.0 << QString();
        QTest::newRow("formula #REF!") << file << 4 << 1 << Kind::Error << 0.0 << "#REF!";
        QTest::newRow("formula empty text") << file << 5 << 1 << Kind::Text << 0.0 << QString();
        QTest::newRow("formula date") << file << 6 << 1 << Kind::Date << 45366.5 << QString();
        QTest::newRow("formula number") << file << 7 << 1 << Kind::Number << -7.25 << QString();
        QTest::newRow("formula text without STRING") << file << 8 << 1 << Kind::Text << 0.0 << QString();
    }
    // BIFF5: 8-bit text in the workbook's code page.
    const auto biff5Label = [](const char* name, int codePage, const QByteArray& bytes, const QString& expected) {
        // A code page of 0 writes no CODEPAGE record, so that row shows what the reader decodes
        // with when none is given.
        const QByteArray globals =
            codePage ? Record(kCodePage, U16Bytes(static_cast<std::uint16_t>(codePage))) : QByteArray();
        const QByteArray sheet =
            Record(kLabel, CellHeader(0, 0) + U16Bytes(static_cast<std::uint16_t>(bytes.size())) + bytes);
        QTest::newRow(name) << Worksheet5(globals, sheet) << 1 << 1 << Kind::Text << 0.0 << expected;
    };
    biff5Label("BIFF5 windows-1251", 1251, QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2"), QStringLiteral("Привет"));
    biff5Label("BIFF5 windows-1252", 1252, QByteArray("M\xFCller"), QStringLiteral("Müller"));
    biff5Label("BIFF5 without code page", 0, QByteArray("M\xFCller \x80"), QStringLiteral("Müller €"));
    biff5Label("BIFF5 DOS 866", 866, QByteArray("\x8F\xE0\xA8\xA2\xA5\xE2"), QStringLiteral("Привет"));
    biff5Label("BIFF5 Mac Roman", 32768, QByteArray("Caf\x8E"), QStringLiteral("Café"));
    biff5Label("BIFF5 Shift_JIS", 932, QByteArray("\x93\xFA\x96\x7B"), QStringLiteral("日本"));
    {
        // A label cut inside a double-byte character leaves nothing behind
        // for the next label.
        const QByteArray globals = Record(kCodePage, U16Bytes(932));
        // The first label's single byte is the cut character; only the second cell, (1,2), is
        // checked, and it must hold exactly its own character.
        QByteArray sheet = Record(kLabel, CellHeader(0, 0) + U16Bytes(1) + QByteArray("\x93"));
        sheet += Record(kLabel, CellHeader(0, 1) + U16Bytes(2) + QByteArray("\x96\x7B"));
        QTest::newRow("BIFF5 cut character stays in its cell")
            << Worksheet5(globals, sheet) << 1 << 2 << Kind::Text << 0.0 << QStringLiteral("本");
    }
    {
        // A BIFF5 custom date format and a BIFF5 formula text result.
        const QByteArray format = U16Bytes(164) + QByteArray(1, '\x0A') + QByteArray("DD.MM.YYYY");
        const QByteArray globals = Record(kCodePage, U16Bytes(1251)) + Record(kFormat, format) + Xf(0) + Xf(164);
        QByteArray sheet = NumberRecord(0, 0, 45366, 1);
        sheet += FormulaRecord(1, 0, SpecialResult(0, 0));
        // Unlike the BIFF8 STRING above, this BIFF5 one has no option byte: a 16-bit length of 3,
        // then three code-page bytes.
        sheet += Record(kString, U16Bytes(3) + QByteArray("\xC4\xE0!"));
        const QByteArray file = Worksheet5(globals, sheet);
        QTest::newRow("BIFF5 custom date format") << file << 1 << 1 << Kind::Date << 45366.0 << QString();
        QTest::newRow("BIFF5 formula text") << file << 2 << 1 << Kind::Text << 0.0 << QStringLiteral("Да!");
    }
}

void TestXlsReader::ReadsBuiltWorkbooks()
{
    QFETCH(QByteArray, file);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(Kind, kind);
    QFETCH(double, number);
    QFETCH(QString, text);

    // ReadXlsFirstSheet takes the bytes in memory, so no file or path is involved.
    const SheetCells cells = ReadXlsFirstSheet(file);
    CompareCell(cells, row, column, kind, number, text);
}

void TestXlsReader::PicksFirstWorksheet()
{
    // Worksheets(1) is the first worksheet in the workbook's order: chart
    // sheets, macro sheets and dialog sheets before it do not count, nor do
    // the cells of a chart embedded in it.
    const std::vector<BiffSheet> sheets{
        BiffSheet{2, 0x0020, NumberRecord(0, 0, 10)},                                      // chart sheet
        BiffSheet{0, 0x0010, Record(kWsBool, U16Bytes(0x0010)) + NumberRecord(0, 0, 20)},  // dialog sheet
        BiffSheet{1, 0x0040, NumberRecord(0, 0, 30)},                                      // macro sheet
        BiffSheet{0, 0x0020, NumberRecord(0, 0, 40)},  // listed as worksheet, is a chart
        BiffSheet{0, 0x0010,
                  Record(kWsBool, U16Bytes(0x04C1)) + NumberRecord(0, 0, 1)
                      + Record(kBof, U16Bytes(0x0600) + U16Bytes(0x0020) + QByteArray(12, '\0'))
                      + NumberRecord(0, 0, 50) + NumberRecord(3, 3, 60) + Record(0x000A, {}) + NumberRecord(1, 0, 2)},
        BiffSheet{0, 0x0010, NumberRecord(0, 0, 70)},
    };
    // Only the fifth entry counts: the first four are chart, dialog or macro sheets, one of them a
    // chart listed as a worksheet, and the sixth comes later. Inside it, a chart BOF opens an
    // embedded substream whose cells, 50 at (0,0) and 60 at (3,3), end at its EOF; reading resumes
    // with the cell at (1,0).
    const QByteArray file = BuildCompoundFile({{QStringLiteral("Workbook"), BuildWorkbookStream({}, sheets)}});
    const SheetCells cells = ReadXlsFirstSheet(file);
    // Two cells: 1 at (1,1) and 2 at (2,1). Taking in the embedded chart would put 50 at (1,1) and
    // add 60 at (4,4).
    QCOMPARE(cells.CellCount(), qint64(2));
    CompareCell(cells, 1, 1, Kind::Number, 1, {});
    CompareCell(cells, 2, 1, Kind::Number, 2, {});
}

void TestXlsReader::RejectsBuiltWorkbooks_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("reason");

    // Wraps raw stream bytes as the "Workbook" stream, so rows can build broken streams that
    // BuildWorkbookStream would not make.
    const auto stream = [](const QByteArray& workbook) {
        return BuildCompoundFile({{QStringLiteral("Workbook"), workbook}});
    };
    // BOF with version 0x0600: a 4-byte header plus a 16-byte body, 20 bytes in all. The empty EOF
    // is 4 bytes.
    const QByteArray bof8 = Record(kBof, U16Bytes(0x0600) + U16Bytes(0x0005) + QByteArray(12, '\0'));
    const QByteArray eof = Record(0x000A, {});
    // BOUNDSHEET with the given stream offset, two zero bytes and a one-character name: 4 + 9 = 13
    // bytes.
    const auto boundSheet = [](std::uint32_t offset) {
        return Record(kBoundSheet, U32Bytes(offset) + QByteArray(2, '\0') + QByteArray("\x01\x00S", 3));
    };

    {
        // RC4 CryptoAPI encryption header, as Excel writes it.
        const QByteArray filePass = Record(0x002F, U16Bytes(1) + U16Bytes(4) + U16Bytes(2) + QByteArray(48, '\x5A'));
        QTest::newRow("encrypted workbook")
            << stream(bof8 + filePass + QByteArray(200, '\x33')) << "encrypted with a password";
    }
    // No Workbook stream at all: the EncryptionInfo and EncryptedPackage pair must give the
    // encrypted refusal, not the missing-stream one.
    QTest::newRow("encrypted Excel 2007 workbook")
        << BuildCompoundFile({{QStringLiteral("EncryptionInfo"), QByteArray(200, '\1')},
                              {QStringLiteral("EncryptedPackage"), QByteArray(5000, '\2')}})
        << "encrypted with a password";
    // The message lists the stream names found.
    QTest::newRow("no workbook stream") << BuildCompoundFile({{QStringLiteral("WordDocument"), QByteArray(100, '\0')}})
                                        << "without a workbook stream (it holds: WordDocument)";
    // The stream opens with record type 0x0409 rather than kBof, and it must be refused for its
    // age, not as lacking a BOF.
    QTest::newRow("Excel 4 workbook") << stream(Record(0x0409, U16Bytes(0) + U16Bytes(0x0100)) + eof)
                                      << "older than Excel 5";
    // EOF comes before BOF, so the first record is what gets checked.
    QTest::newRow("stream without BOF") << stream(eof + bof8) << "does not begin with a beginning-of-file record";
    QTest::newRow("empty workbook stream")
        << BuildCompoundFile({{QStringLiteral("Workbook"), QByteArray()}}) << "workbook stream is empty";
    QTest::newRow("globals without end") << stream(bof8 + Xf(0)) << "ends inside the workbook globals";
    // An SST header claiming 1000 bytes with 20 left; the message quotes the claimed size.
    QTest::newRow("record longer than the stream")
        << stream(bof8 + U16Bytes(kSst) + U16Bytes(1000) + QByteArray(20, '\0'))
        << "claims 1000 bytes, past the end of the stream";
    // Only 2 of the 4 header bytes remain after the BOF.
    QTest::newRow("record header cut") << stream(bof8 + QByteArray("\xFC\x00", 2)) << "ends inside a record header";
    // The only sheet is a chart entry, so no worksheet exists even though the stream is
    // well-formed.
    QTest::newRow("no worksheet") << stream(BuildWorkbookStream({}, {BiffSheet{2, 0x0020, {}}})) << "has no worksheet";
    // Offset 0x00FFFFFF lies far past this stream of 20 + 13 + 4 = 37 bytes.
    QTest::newRow("sheet offset past the stream")
        << stream(bof8 + boundSheet(0x00FFFFFF) + eof) << "past the end of the workbook stream";
    {
        // Two sheet list entries for one dialog sheet: the first entry
        // (among the globals) names the offset the builder gives the sheet,
        // just after BOF, the two list entries and EOF.
        const qsizetype sheetOffset = bof8.size() + 2 * boundSheet(0).size() + eof.size();
        // sheetOffset = 20 + 2 × 13 + 4 = 50; the entry in the globals and the builder's own entry
        // for the sheet both point at offset 50.
        QByteArray dialog = Record(kWsBool, U16Bytes(0x0010));
        for (std::uint16_t row = 0; row < 100; ++row)
            dialog += NumberRecord(row, 0, row);
        QTest::newRow("sheet list entries sharing a sheet") << stream(
            BuildWorkbookStream(boundSheet(static_cast<std::uint32_t>(sheetOffset)), {BiffSheet{0, 0x0010, dialog}}))
                                                            << "overlapping sheets";
    }
    // Offset 6 falls inside bof8, which spans bytes 0 to 19, so no record starts there.
    QTest::newRow("sheet offset into a record") << stream(bof8 + boundSheet(6) + eof) << "where no sheet begins";
    {
        QByteArray workbook = BuildWorkbookStream({}, {BiffSheet{0, 0x0010, NumberRecord(0, 0, 1)}});
        workbook.chop(4);  // the sheet's EOF
        QTest::newRow("sheet without end") << stream(workbook) << "ends inside the first worksheet";
    }
    // The second NUMBER's header claims 14 bytes, but only its cell header follows.
    QTest::newRow("cell record longer than the stream")
        << Worksheet8({}, NumberRecord(0, 0, 1) + U16Bytes(kNumber) + U16Bytes(14) + CellHeader(0, 1))
        << "past the end of the stream";
    // Index 7 against a table of 2; the message gives both numbers.
    QTest::newRow("shared string index out of range")
        << Worksheet8(SharedStrings(2, {"a", "b"}), Record(kLabelSst, CellHeader(0, 0) + U32Bytes(7)))
        << "refers to shared string 7, but the workbook holds only 2";
    // A string claiming 100 characters, 8-bit, of which 3 are present.
    QTest::newRow("shared string cut short")
        << Worksheet8(Record(kSst, U32Bytes(1) + U32Bytes(1) + U16Bytes(100) + QByteArray(1, '\0') + "abc"), {})
        << "SST record ends before its content does";
    // A LABELSST with only its cell header and no string index.
    QTest::newRow("cell record too short")
        << Worksheet8({}, Record(kLabelSst, CellHeader(0, 0))) << "LABELSST record is shorter than its fields";
    // A LABEL claiming 300 characters with 3 present must be refused, not read as a shorter text.
    QTest::newRow("label longer than its record")
        << Worksheet8({}, Record(kLabel, CellHeader(0, 0) + U16Bytes(300) + QByteArray(1, '\0') + "abc"))
        << "LABEL record ends before its content does";
    // A NaN value is refused, not stored as a cell.
    QTest::newRow("number that is not finite")
        << Worksheet8({}, NumberRecord(0, 0, std::numeric_limits<double>::quiet_NaN())) << "not finite";
    // Column 20000 counted from 0 is reported as column 20001.
    QTest::newRow("column beyond the sheet")
        << Worksheet8({}, NumberRecord(0, 20000, 1)) << "column 20001, beyond the last column";
    // Kind byte 9 matches none of the result kinds the other rows use (0 to 3).
    QTest::newRow("formula result of unknown kind")
        << Worksheet8({}, FormulaRecord(0, 0, SpecialResult(9, 0))) << "result of unknown kind 9";
    // No text can be decoded under code page 12345, so the label cannot be read.
    QTest::newRow("BIFF5 code page unknown") << Worksheet5(
        Record(kCodePage, U16Bytes(12345)), Record(kLabel, CellHeader(0, 0) + U16Bytes(1) + QByteArray("a")))
                                             << "code page 12345";
}

void TestXlsReader::RejectsBuiltWorkbooks()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, reason);

    try {
        ReadXlsFirstSheet(file);
        // QFAIL ends the test if reading succeeds; exceptions other than XlsFormatError are not
        // caught here.
        QFAIL("the workbook was read");
    } catch (const XlsFormatError& error) {
        QVERIFY2(error.Reason().contains(reason), qPrintable(error.Reason()));
    }
}

void TestXlsReader::RejectsUnreadableFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");

    // The expected messages require truncated.xls to be refused for sectors outside the file and
    // corrupt.xls for a directory chain that loops.
    QTest::newRow("truncated") << "truncated.xls"
                               << "outside the file";
    QTest::newRow("sector chain in a loop") << "corrupt.xls"
                                            << "compound file directory runs in a loop";
    // A fixture-folder file that is not a compound file at all.
    QTest::newRow("text file") << "make_fixtures.py"
                               << "not an OLE2 compound file";
    // A file that does not exist gives an open failure, which must still carry the quoted path
    // checked below.
    QTest::newRow("missing file") << "no-such-file.xls"
                                  << "Cannot open the workbook";
}

void TestXlsReader::RejectsUnreadableFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, message);

    const QString path = Fixture(file);
    try {
        LoadXlsFirstSheet(path);
        QFAIL("the file was read");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(message), qPrintable(error.Message()));
        // The path must appear inside double quotes in the message.
        QVERIFY2(error.Message().contains(QStringLiteral("\"%1\"").arg(path)), qPrintable(error.Message()));
    }
}

void TestXlsReader::GivesCellTextsThroughWorkbookReader_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");

    QTest::newRow("shared string") << 1 << 2 << QStringLiteral("Иванов Иван Иванович");
    QTest::newRow("blanks") << 1 << 6 << QStringLiteral("  ");
    // The telephone number comes back as its 11 digits, with no exponent or decimal part.
    QTest::newRow("telephone number") << 2 << 1 << QStringLiteral("79161234567");
    QTest::newRow("negative integer") << 2 << 4 << QStringLiteral("-42");
    // Booleans read as "True".
    QTest::newRow("Boolean") << 4 << 1 << QStringLiteral("True");
    // An empty cell gives an empty string, not an error.
    QTest::newRow("empty cell") << 5 << 1 << QString();
}

void TestXlsReader::GivesCellTextsThroughWorkbookReader()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, text);

    // The reader tells the format by content: the file's name does not say.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // QTemporaryDir removes the copy when the test returns.
    const QString copy = dir.filePath(QStringLiteral("staff list"));
    QVERIFY(QFile::copy(Fixture(QStringLiteral("cells.xls")), copy));
    WorkbookReader reader;
    // OpenWorkbook comes before CellText; each row opens its own copy.
    reader.OpenWorkbook(copy);
    QCOMPARE(reader.CellText(row, column), text);
}

void TestXlsReader::ErrorCellEndsReadingThroughWorkbookReader()
{
    WorkbookReader reader;
    reader.OpenWorkbook(Fixture(QStringLiteral("cells.xls")));
    try {
        // Row 4, column 4 is the #DIV/0! cell of cells.xls; the message must name it D4, column 4
        // being letter D.
        reader.CellText(4, 4);
        QFAIL("an error cell gave a text");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(QStringLiteral("D4")), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QStringLiteral("#DIV/0!")), qPrintable(error.Message()));
    }
}

QTEST_GUILESS_MAIN(TestXlsReader)
#include "TestXlsReader.moc"
