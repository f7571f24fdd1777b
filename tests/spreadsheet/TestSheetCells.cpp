#include "SheetCells.h"

#include <QTest>

#include <malloc.h>

class TestSheetCells : public QObject {
    Q_OBJECT

private slots:
    void findsWhatWasSetInAnyOrder();
    void replacesAndClearsCells();
    void movedFromStorageIsEmpty();
    void holdsALargeSheetCompactly();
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

void TestSheetCells::findsWhatWasSetInAnyOrder()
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

void TestSheetCells::replacesAndClearsCells()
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

void TestSheetCells::movedFromStorageIsEmpty()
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

void TestSheetCells::holdsALargeSheetCompactly()
{
    constexpr int rows = 100000;
    constexpr int columns = 10;
    constexpr int textLength = 20;
    const std::size_t before = mallinfo2().uordblks;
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
        const std::size_t held = mallinfo2().uordblks - before;
        qInfo("%d cells of %d characters: %.1f MB held for %.1f MB of UTF-16 text (%.1f bytes per cell)",
              rows * columns, textLength, held / 1e6, textBytes / 1e6, double(held) / (rows * columns));
        // A cell's slot (48 bytes), its string header and its characters:
        // about three times the text itself; four is the ceiling.
        QVERIFY(held < std::size_t(4 * textBytes));
        QCOMPARE(cells.Find(rows, columns)->text.left(9), QStringLiteral("r100000c1"));
        QCOMPARE(cells.Find(54321, 7)->text, QStringLiteral("r54321c7").leftJustified(textLength, u'x'));
    }
}

QTEST_GUILESS_MAIN(TestSheetCells)
#include "TestSheetCells.moc"
