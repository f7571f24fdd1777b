// One staff list saved as .xlsx (openpyxl), .xls (xlwt) and .ods (LibreOffice)
// must give the run the same cell texts, and the texts the fixture script put
// into the cells.

#include "VelmoraError.h"
#include "WorkbookReader.h"

#include <QFile>
#include <QLocale>
#include <QMap>
#include <QTest>

namespace {

using Grid = QMap<QPair<int, int>, QString>;

QString Fixture(const QString& name)
{
    return QStringLiteral(VELMORA_RUN_FIXTURES "/") + name;
}

QString Unescape(const QString& text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size()) {
            const QChar next = text[++i];
            out += next == u't' ? QChar(u'\t') : next == u'n' ? QChar(u'\n') : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The texts make-fixtures.py wrote beside the workbooks.
Grid ExpectedTexts()
{
    QFile file(Fixture(QStringLiteral("same-staff.expected.tsv")));
    if (!file.open(QIODevice::ReadOnly))
        throw VelmoraError(QStringLiteral("cannot read ") + file.fileName());
    Grid grid;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QStringList parts = line.split(u'\t');
        if (parts.size() != 3)
            throw VelmoraError(QStringLiteral("bad line in expected texts: ") + line);
        grid.insert({parts[0].toInt(), parts[1].toInt()}, Unescape(parts[2]));
    }
    return grid;
}

// Every cell of rows 1..rows and columns 1..columns, empty ones included.
Grid ReadGrid(const QString& path, int rows, int columns)
{
    WorkbookReader reader;
    const bool started = reader.AttachApplication();
    reader.OpenWorkbook(path);
    Grid grid;
    for (int row = 1; row <= rows; ++row) {
        for (int column = 1; column <= columns; ++column)
            grid.insert({row, column}, reader.CellText(row, column));
    }
    reader.CloseWorkbook();
    reader.LeaveApplication(started);
    return grid;
}

}  // namespace

class TestStaffListFormats : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void GivesWrittenTexts_data();
    void GivesWrittenTexts();
    void FormatsAgree();

private:
    Grid expected_;
    int rows_ = 0;
    int columns_ = 0;
};

void TestStaffListFormats::initTestCase()
{
    // The expected dates are written as the C locale shows them.
    QLocale::setDefault(QLocale::c());
    expected_ = ExpectedTexts();
    QVERIFY(!expected_.isEmpty());
    for (auto it = expected_.cbegin(); it != expected_.cend(); ++it) {
        rows_ = std::max(rows_, it.key().first);
        columns_ = std::max(columns_, it.key().second);
    }
}

void TestStaffListFormats::GivesWrittenTexts_data()
{
    QTest::addColumn<QString>("workbook");
    QTest::newRow("xlsx") << QStringLiteral("same-staff.xlsx");
    QTest::newRow("xls") << QStringLiteral("same-staff.xls");
    QTest::newRow("ods") << QStringLiteral("same-staff.ods");
}

void TestStaffListFormats::GivesWrittenTexts()
{
    QFETCH(QString, workbook);
    // One row and one column past the used range, to see that nothing spills.
    const Grid grid = ReadGrid(Fixture(workbook), rows_ + 1, columns_ + 1);
    for (auto it = grid.cbegin(); it != grid.cend(); ++it) {
        const QString want = expected_.value(it.key());
        const QByteArray where = QStringLiteral("row %1, column %2").arg(it.key().first).arg(it.key().second).toUtf8();
        QVERIFY2(it.value() == want,
                 (where + ": got \"" + it.value().toUtf8() + "\", want \"" + want.toUtf8() + '"').constData());
    }
}

void TestStaffListFormats::FormatsAgree()
{
    const Grid xlsx = ReadGrid(Fixture(QStringLiteral("same-staff.xlsx")), rows_, columns_);
    QCOMPARE(ReadGrid(Fixture(QStringLiteral("same-staff.xls")), rows_, columns_), xlsx);
    QCOMPARE(ReadGrid(Fixture(QStringLiteral("same-staff.ods")), rows_, columns_), xlsx);
}

QTEST_GUILESS_MAIN(TestStaffListFormats)
#include "TestStaffListFormats.moc"
