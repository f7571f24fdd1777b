/*
 * Runs the reader over a folder of outside .xls files in two ways: every file found must either
 * load its first sheet or be refused with the reason listed for it, and chosen cells of named
 * files must read back with the kind and value given. Both data functions skip when the folder is
 * absent. Both tests reach the reader only through LoadXlsFirstSheet, with each path built from
 * Folder().
 */
#include "SheetLoaders.h"
#include "VelmoraError.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QtTest>

#include <cmath>

#ifndef VELMORA_PUBLIC_WORKBOOKS
#error "VELMORA_PUBLIC_WORKBOOKS must name the public workbook folder"
#endif

using Kind = CellValue::Kind;
// Lets the enum serve as a QTest data column and as a QFETCH type; ReadsKnownCells fetches a Kind.
Q_DECLARE_METATYPE(CellValue::Kind)

// The real-world .xls files of the shared public corpus (written by Excel,
// LibreOffice and other tools, some of them damaged on purpose). They are
// read where they lie; the test skips when the folder is not there.
class TestXlsPublicWorkbooks : public QObject {
    Q_OBJECT

private slots:
    void LoadsOrRejectsEveryFile_data();
    void LoadsOrRejectsEveryFile();
    void ReadsKnownCells_data();
    void ReadsKnownCells();

private:
    // The folder comes from the build's VELMORA_PUBLIC_WORKBOOKS definition, so moving the corpus
    // means changing that definition, not this code.
    static QString Folder() { return QStringLiteral(VELMORA_PUBLIC_WORKBOOKS); }
};

void TestXlsPublicWorkbooks::LoadsOrRejectsEveryFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("failure");

    const QDir folder(Folder());
    if (!folder.exists())
        QSKIP("the public workbook folder is not there");
    // The files that cannot be read, and why.
    const QHash<QString, QString> failures{
        {QStringLiteral("OOM_alloc3.xls"), QStringLiteral("compound file directory refers to sector")},
        {QStringLiteral("issue_385.xls"), QStringLiteral("encrypted with a password")},
        {QStringLiteral("too_small.xls"), QStringLiteral("not an OLE2 compound file")},
    };
    const QFileInfoList files = folder.entryInfoList({QStringLiteral("*.xls")}, QDir::Files, QDir::Name);
    // A folder holding fewer than 30 .xls files fails here, so a nearly empty folder cannot pass
    // with a handful of rows.
    QVERIFY(files.size() >= 30);
    // Files missing from the failures table get an empty string, which LoadsOrRejectsEveryFile
    // reads as "must load".
    for (const QFileInfo& file : files)
        QTest::newRow(qPrintable(file.fileName())) << file.filePath() << failures.value(file.fileName());
}

void TestXlsPublicWorkbooks::LoadsOrRejectsEveryFile()
{
    QFETCH(QString, path);
    QFETCH(QString, failure);

    try {
        // The sheet's content is not checked here; loading without an exception is enough for a
        // file with no listed failure.
        LoadXlsFirstSheet(path);
        QVERIFY2(failure.isEmpty(), "the file was read, but should have been refused");
    } catch (const VelmoraError& error) {
        // A refusal of a file with no listed reason fails, and the reader's message is shown.
        QVERIFY2(!failure.isEmpty(), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(failure), qPrintable(error.Message()));
        // The message must also name the file's path.
        QVERIFY2(error.Message().contains(path), qPrintable(error.Message()));
    }
}

void TestXlsPublicWorkbooks::ReadsKnownCells_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<double>("number");
    QTest::addColumn<QString>("text");

    if (!QDir(Folder()).exists())
        QSKIP("the public workbook folder is not there");
    // Expected values as python3-xlrd and LibreOffice read these files.
    const auto text = [](const char* file, int row, int column, const QString& value) {
        // Row names take the form "date.xls 1,1", so a failing row names its file and cell.
        QTest::addRow("%s %d,%d", file, row, column) << file << row << column << Kind::Text << 0.0 << value;
    };
    const auto number = [](const char* file, int row, int column, Kind kind, double value) {
        QTest::addRow("%s %d,%d", file, row, column) << file << row << column << kind << value << QString();
    };
    number("date.xls", 1, 1, Kind::Date, 44197);
    number("date.xls", 1, 2, Kind::Number, 15);
    // Serial 10.632 of the 1900 system lies before its phantom 29 February.
    // "[hh]:mm:ss": an elapsed time, neither a date nor moved by the date system.
    number("date.xls", 3, 1, Kind::Duration, 10.6320601851852);
    // date_1904.xls must give the same serial 44197 and the same duration as date.xls, so the
    // reader has to move 1904-system dates onto 1900 serials while leaving durations unmoved.
    number("date_1904.xls", 1, 1, Kind::Date, 44197);
    number("date_1904.xls", 3, 1, Kind::Duration, 10.6320601851852);
    number("formula-date-format.xls", 1, 1, Kind::Date, 42793);
    text("xls_ref_String.xls", 3, 1, QStringLiteral("aa"));
    text("xls_ref_String.xls", 4, 1, QStringLiteral("bb"));
    number("xls_formula.xls", 3, 1, Kind::Number, 110);
    // An empty shared string is a Text cell with empty text, not a missing cell.
    text("empty-string.xls", 1, 1, QString());
    number("empty-string.xls", 1, 2, Kind::Boolean, 0);
    text("sst_continue.xls", 134, 1, QStringLiteral("This is a long string with a serial number at the end 0134"));
    text("sst_continue.xls", 135, 1, QStringLiteral("This is a long string with a serial num"));
    text("sst_continue.xls", 136, 1, QStringLiteral("New CONTINUE block"));
    text("any_sheets.xls", 5, 1,
         QStringLiteral("This workbook contains 4 sheets: Visible, Hidden, VeryHidden and Chart"));
    number("biff5_write.xls", 2, 1, Kind::Boolean, 1);
    text("biff5_write.xls", 2, 4, QStringLiteral("sheetjs"));
    number("biff5_write.xls", 3, 3, Kind::Date, 41689.6041666667);
    text("biff5_write.xls", 3, 4, QStringLiteral("0.3"));
    number("issue_643_biff5_formula.xls", 4, 2, Kind::Number, 1);
    text("biff5-rich-text-string.xls", 1, 1,
         QStringLiteral("ELECTORAL DIVISION OF SOMERSET EAST ; FIELD-CÓRNËTCY No. 5, ZWAGERSHÓÊN."));
    text("gh548_incorrect_sst_unique_count.xls", 2, 3,
         QStringLiteral("A&E Attendances & Emergency Admission monthly statistics, NHS and independent sector "
                        "organisations in England"));
}

void TestXlsPublicWorkbooks::ReadsKnownCells()
{
    QFETCH(QString, file);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(Kind, kind);
    QFETCH(double, number);
    QFETCH(QString, text);

    // Each row loads its file afresh; rows for one file share nothing.
    const SheetCells cells = LoadXlsFirstSheet(Folder() + u'/' + file);
    const CellValue* cell = cells.Find(row, column);
    QVERIFY2(cell, "the cell is missing");
    QCOMPARE(cell->kind, kind);
    // Text compares exactly. Other kinds compare number within a relative 1e-9 with a floor of 1:
    // for 44197 the gap must stay under about 4.4e-5, and for 0 under 1e-9. The failure message
    // prints the value read with 17 digits.
    if (kind == Kind::Text)
        QCOMPARE(cell->text, text);
    else
        QVERIFY2(std::abs(cell->number - number) < 1e-9 * std::max(1.0, std::abs(number)),
                 qPrintable(QString::number(cell->number, 'g', 17)));
}

QTEST_GUILESS_MAIN(TestXlsPublicWorkbooks)
#include "TestXlsPublicWorkbooks.moc"
