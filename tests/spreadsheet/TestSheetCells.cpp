#include "SheetCells.h"
#include "TestSupport.h"

#include <QFile>
#include <QTest>

class TestSheetCells : public QObject {
    Q_OBJECT

private slots:
    void FindsWhatWasSetInAnyOrder();
    void ReplacesAndClearsCells();
    void OutOfOrderCellsKeepTheLastValue();
    void BackwardsSheetLoadsInLinearTime();
    void MovedFromStorageIsEmpty();
    void HoldsALargeSheetCompactly();
    void TextStoredOnceShowsInManyCells();
    void TextPastTheBoundIsRefused();
    void CellsPastTheBoundAreRefused();
};

namespace {

CellValue Text(const QString& text)
{
    CellValue value;
    value.kind = CellValue::Kind::Text;
    value.text = text;
    return value;
}

CellValue Number(double number)
{
    CellValue value;
    value.kind = CellValue::Kind::Number;
    value.number = number;
    return value;
}

}  // namespace

void TestSheetCells::FindsWhatWasSetInAnyOrder()
{
    SheetCells cells;
    // Reading order, then rows and columns out of order (a writer may
    // place rows backwards).
    cells.Set(1, 1, Text(QStringLiteral("A1")));
    cells.Set(1, 3, Text(QStringLiteral("C1")));
    cells.Set(5, 2, Number(52));
    cells.Set(3, 4, Number(34));
    cells.Set(1, 2, Text(QStringLiteral("B1")));
    cells.Set(1048576, 16384, Number(-1));

    QCOMPARE(cells.CellCount(), 6);
    QCOMPARE(cells.Find(1, 1)->text, QStringLiteral("A1"));
    QCOMPARE(cells.Find(1, 2)->text, QStringLiteral("B1"));
    QCOMPARE(cells.Find(1, 3)->text, QStringLiteral("C1"));
    QCOMPARE(cells.Find(3, 4)->number, 34.0);
    QCOMPARE(cells.Find(5, 2)->number, 52.0);
    QCOMPARE(cells.Find(1048576, 16384)->number, -1.0);
    QVERIFY(!cells.Find(1, 4));
    QVERIFY(!cells.Find(2, 1));
    QVERIFY(!cells.Find(4, 4));
    QVERIFY(!cells.Find(6, 1));
    QVERIFY(!cells.Find(0, 0));
}

void TestSheetCells::ReplacesAndClearsCells()
{
    SheetCells cells;
    cells.Set(2, 2, Text(QStringLiteral("old")));
    cells.Set(2, 2, Number(7));
    QCOMPARE(cells.CellCount(), 1);
    QCOMPARE(cells.Find(2, 2)->kind, CellValue::Kind::Number);

    cells.Set(2, 2, CellValue{});
    QCOMPARE(cells.CellCount(), 0);
    QVERIFY(!cells.Find(2, 2));
    // Clearing what was never set changes nothing.
    cells.Set(9, 9, CellValue{});
    QCOMPARE(cells.CellCount(), 0);
}

void TestSheetCells::OutOfOrderCellsKeepTheLastValue()
{
    SheetCells cells;
    cells.Set(4, 1, Number(41));
    cells.Set(5, 5, Number(55));
    cells.Set(4, 3, Number(43));   // an earlier row again
    cells.Set(4, 2, Number(42));   // and a column before its last one
    cells.Set(5, 5, Number(550));  // a later value for a cell
    cells.Set(3, 1, Number(31));
    cells.Set(4, 1, CellValue{});  // cleared after the fact
    cells.Set(4, 3, Text(QStringLiteral("43")));
    QCOMPARE(cells.CellCount(), 4);
    QVERIFY(!cells.Find(4, 1));
    QCOMPARE(cells.Find(4, 2)->number, 42.0);
    QCOMPARE(cells.Find(4, 3)->text, QStringLiteral("43"));
    QCOMPARE(cells.Find(5, 5)->number, 550.0);
    QCOMPARE(cells.Find(3, 1)->number, 31.0);
    // Ordered again, it keeps taking cells in any order.
    cells.Set(1, 1, Number(11));
    cells.Set(3, 1, CellValue{});
    QCOMPARE(cells.CellCount(), 4);
    QCOMPARE(cells.Find(1, 1)->number, 11.0);
    QVERIFY(!cells.Find(3, 1));
    QVERIFY(!cells.Find(2, 1));
}

void TestSheetCells::BackwardsSheetLoadsInLinearTime()
{
    // A file may list its rows bottom-up and its cells right to left;
    // inserting each in place would take hours here.
    SheetCells cells;
    for (int row = 1000000; row >= 1; --row)
        cells.Set(row, 1 + row % 3, Number(row));
    for (int column = 16384; column >= 1; --column)
        cells.Set(1000001, column, Number(column));
    QCOMPARE(cells.CellCount(), 1000000 + 16384);
    QCOMPARE(cells.Find(1, 2)->number, 1.0);
    QCOMPARE(cells.Find(999999, 1)->number, 999999.0);
    QCOMPARE(cells.Find(1000001, 16384)->number, 16384.0);
    QVERIFY(!cells.Find(1, 1));
}

void TestSheetCells::MovedFromStorageIsEmpty()
{
    SheetCells cells;
    cells.Set(1, 1, Number(1));
    SheetCells moved(std::move(cells));
    QCOMPARE(moved.CellCount(), 1);
    QCOMPARE(cells.CellCount(), 0);  // NOLINT: a moved-from sheet stays usable
    QVERIFY(!cells.Find(1, 1));
    cells = std::move(moved);
    QCOMPARE(cells.Find(1, 1)->number, 1.0);
}

void TestSheetCells::HoldsALargeSheetCompactly()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizer's allocator reserves memory of its own");
#endif
    constexpr int rows = 100000;
    constexpr int columns = 10;
    constexpr int textLength = 20;
    // The data segment and every anonymous mapping (the heap's and the
    // storage's own cell blocks), so no way of taking memory escapes.
    const qint64 before = ProcessStatusKib("VmData:") * 1024;
    qint64 textBytes = 0;  // the sheet's text as UTF-16
    {
        SheetCells cells;
        for (int r = 1; r <= rows; ++r) {
            for (int c = 1; c <= columns; ++c) {
                QString text = QStringLiteral("r%1c%2").arg(r).arg(c);
                text = text.leftJustified(textLength, u'x');
                textBytes += text.size() * 2;
                cells.Set(r, c, Text(text));
            }
        }
        const qint64 held = ProcessStatusKib("VmData:") * 1024 - before;
        qInfo("%d cells of %d characters: %.1f MB held for %.1f MB of UTF-16 text (%.1f bytes per cell)",
              rows * columns, textLength, held / 1e6, textBytes / 1e6, double(held) / (rows * columns));
        // A cell's slot, its string header and its characters: about three
        // times the text itself; four is the ceiling.
        QVERIFY2(held < 4 * textBytes, qPrintable(QStringLiteral("%1 bytes held").arg(held)));
        QCOMPARE(cells.Find(rows, columns)->text.left(9), QStringLiteral("r100000c1"));
        QCOMPARE(cells.Find(54321, 7)->text, QStringLiteral("r54321c7").leftJustified(textLength, u'x'));
    }
}

void TestSheetCells::TextStoredOnceShowsInManyCells()
{
    SheetCells cells;
    const SheetText name = cells.AddText(QStringLiteral("Иванов Иван"));
    for (int row = 1; row <= 1000; ++row)
        cells.SetText(row, 2, name);
    cells.SetText(3, 4, cells.AddText(QStringLiteral("#N/A")), CellValue::Kind::Error);
    QCOMPARE(cells.TextBytes(), qint64(2 * (11 + 4)));
    QCOMPARE(cells.CellCount(), 1001);
    QCOMPARE(cells.Find(1000, 2)->text, QStringLiteral("Иванов Иван"));
    QCOMPARE(cells.Find(3, 4)->kind, CellValue::Kind::Error);
    QCOMPARE(cells.Find(3, 4)->text, QStringLiteral("#N/A"));
    // A number found after a text carries no text of its own.
    cells.Set(3, 5, Number(5));
    QVERIFY(cells.Find(3, 5)->text.isEmpty());
}

void TestSheetCells::TextPastTheBoundIsRefused()
{
    SheetCells cells(SheetLimits{.maxTextBytes = 100});
    cells.Set(1, 1, Text(QString(40, u'a')));  // 80 bytes
    try {
        cells.Set(1, 2, Text(QString(11, u'b')));
        QFAIL("text past the bound was stored");
    } catch (const SheetLimitError& error) {
        QVERIFY2(error.Reason().contains(QLatin1String("MiB of text")), qPrintable(error.Reason()));
    }
    // What was stored before stays.
    QCOMPARE(cells.Find(1, 1)->text, QString(40, u'a'));
    QVERIFY(!cells.Find(1, 2));
    QCOMPARE(cells.TextBytes(), qint64(80));
}

void TestSheetCells::CellsPastTheBoundAreRefused()
{
    SheetCells cells(SheetLimits{.maxCells = 3});
    cells.Set(1, 1, Number(1));
    cells.SetText(1, 2, cells.AddText(QStringLiteral("b")));
    cells.Set(1, 3, CellValue{});  // an empty value stores nothing and is not counted
    QVERIFY_THROWS_EXCEPTION(SheetLimitError, cells.ExpectCells(2));
    cells.ExpectCells(1);
    cells.Set(2, 1, Number(3));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0)
                cells.Set(2, 2, Number(4));
            else
                cells.SetText(2, 2, cells.AddText(QStringLiteral("d")));
            QFAIL("a cell past the bound was stored");
        } catch (const SheetLimitError& error) {
            QVERIFY2(error.Reason().contains(QLatin1String("more than 3 cells")), qPrintable(error.Reason()));
        }
    }
    QCOMPARE(cells.CellCount(), 3);
    QVERIFY(!cells.Find(2, 2));
}

QTEST_GUILESS_MAIN(TestSheetCells)
#include "TestSheetCells.moc"
