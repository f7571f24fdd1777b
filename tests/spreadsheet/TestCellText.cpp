/*
 * Checks FormatCellValue, the text a cell value is shown as, against fixed expectations for each
 * kind under four locales and against QLocale's own short date and time patterns. It also checks
 * the helpers that turn a row and column into a cell reference, and workbook serials or ISO text
 * into date serials. Each case builds a CellValue through Make and compares what FormatCellValue
 * returns. Dates here are day serials counted from 1899-12-30, with the time as a fraction of the
 * day, so the conversion tests check their serial by formatting it in the C locale.
 */
#include "CellText.h"

#include <QDateTime>
#include <QTest>

class TestCellText : public QObject {
    Q_OBJECT

private slots:
    void FormatsByLocale_data();
    void FormatsByLocale();
    void DatesAgreeWithQtFormatting_data();
    void DatesAgreeWithQtFormatting();
    void ErrorValueHasNoText();
    void CellReferences_data();
    void CellReferences();
    void WorkbookSerials_data();
    void WorkbookSerials();
    void IsoDates_data();
    void IsoDates();
};

namespace {

// Builds a CellValue field by field; the rows pass text only for the Text and Error kinds and a
// number for the rest.
CellValue Make(CellValue::Kind kind, double number, const QString& text = {})
{
    CellValue value;
    value.kind = kind;
    value.number = number;
    value.text = text;
    return value;
}

// Serial of 1990-12-31 counted from 1899-12-30 (Python:
// (date(1990,12,31) - date(1899,12,30)).days).
constexpr double kDec31st1990 = 33238;

}  // namespace

void TestCellText::FormatsByLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("number");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    using K = CellValue::Kind;
    // One case checked under every locale; expected holds its text for each locale in the same
    // order as the locales array below.
    struct Row {
        const char* name;
        K kind;
        double number;
        const char* text;
        // ru_RU, de_DE, en_US, C
        const char* expected[4];
    };
    // Whole numbers of up to 15 digits show whole, while 1234567890123456 needs 16 and falls to 15
    // significant digits with an exponent; 0.1 + 0.2 is 0.30000000000000004 and rounds to 0.3;
    // -0.0 shows as 0. kDec31st1990 - 364 is 1990-01-01 because 1990 has no leap day. 13:45:30 is
    // 49530 s of 86400. Adding 0.2 s rounds away to a whole day, and a whole day shows no time
    // part. A serial of 0.5 has no day and shows the time alone.
    const Row rows[] = {
        {"empty", K::Empty, 0, "", {"", "", "", ""}},
        {"text with blanks", K::Text, 0, "  Иванов  ", {"  Иванов  ", "  Иванов  ", "  Иванов  ", "  Иванов  "}},
        {"blanks only", K::Text, 0, "   ", {"   ", "   ", "   ", "   "}},
        {"phone number", K::Number, 79161234567, "", {"79161234567", "79161234567", "79161234567", "79161234567"}},
        {"15 digits",
         K::Number,
         999999999999999,
         "",
         {"999999999999999", "999999999999999", "999999999999999", "999999999999999"}},
        {"negative whole", K::Number, -42, "", {"-42", "-42", "-42", "-42"}},
        {"minus zero", K::Number, -0.0, "", {"0", "0", "0", "0"}},
        {"16 digits",
         K::Number,
         1234567890123456,
         "",
         {"1,23456789012346E+15", "1,23456789012346E+15", "1.23456789012346E+15", "1.23456789012346E+15"}},
        {"decimal", K::Number, 1234.5, "", {"1234,5", "1234,5", "1234.5", "1234.5"}},
        {"negative decimal", K::Number, -0.125, "", {"-0,125", "-0,125", "-0.125", "-0.125"}},
        {"15 significant digits", K::Number, 0.1 + 0.2, "", {"0,3", "0,3", "0.3", "0.3"}},
        {"one third",
         K::Number,
         1.0 / 3.0,
         "",
         {"0,333333333333333", "0,333333333333333", "0.333333333333333", "0.333333333333333"}},
        {"small", K::Number, 0.000012345, "", {"1,2345E-05", "1,2345E-05", "1.2345E-05", "1.2345E-05"}},
        {"big", K::Number, 1e20, "", {"1E+20", "1E+20", "1E+20", "1E+20"}},
        {"date", K::Date, kDec31st1990, "", {"31.12.1990", "31.12.1990", "12/31/1990", "1990-12-31"}},
        {"single-digit day and month",
         K::Date,
         kDec31st1990 - 364,
         "",
         {"01.01.1990", "01.01.1990", "1/1/1990", "1990-01-01"}},
        {"date and time",
         K::Date,
         kDec31st1990 + (13 * 3600 + 45 * 60 + 30) / 86400.0,
         "",
         {"31.12.1990 13:45:30", "31.12.1990 13:45:30", "12/31/1990 1:45:30 PM", "1990-12-31 13:45:30"}},
        {"time a hair before midnight rounds to the second",
         K::Date,
         kDec31st1990 + 0.2 / 86400.0,
         "",
         {"31.12.1990", "31.12.1990", "12/31/1990", "1990-12-31"}},
        {"time of day alone", K::Date, 0.5, "", {"12:00:00", "12:00:00", "12:00:00 PM", "12:00:00"}},
        {"elapsed time past a day",
         K::Duration,
         1.5 + 30.0 / 86400,
         "",
         {"36:00:30", "36:00:30", "36:00:30", "36:00:30"}},
        {"elapsed time below zero", K::Duration, -90.0 / 86400, "", {"-0:01:30", "-0:01:30", "-0:01:30", "-0:01:30"}},
        {"true", K::Boolean, 1, "", {"True", "True", "True", "True"}},
        {"false", K::Boolean, 0, "", {"False", "False", "False", "False"}},
    };
    // Must stay in the order of Row::expected.
    const char* locales[] = {"ru_RU", "de_DE", "en_US", "C"};
    for (const Row& row : rows) {
        for (int l = 0; l < 4; ++l) {
            // Each row becomes one case per locale, named locale then row, such as "de_DE decimal"
            // expecting "1234,5".
            QTest::addRow("%s %s", locales[l], row.name)
                << QString::fromLatin1(locales[l]) << int(row.kind) << row.number << QString::fromUtf8(row.text)
                << QString::fromUtf8(row.expected[l]);
        }
    }
}

void TestCellText::FormatsByLocale()
{
    QFETCH(QString, locale);
    QFETCH(int, kind);
    QFETCH(double, number);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The kind travels through the data table as an int and is cast back here.
    const std::optional<QString> actual =
        FormatCellValue(Make(static_cast<CellValue::Kind>(kind), number, text), QLocale(locale));
    // Every kind in the table has text, Empty included, so no value at all fails the case.
    QVERIFY(actual.has_value());
    QCOMPARE(*actual, expected);
}

void TestCellText::DatesAgreeWithQtFormatting_data()
{
    QTest::addColumn<QString>("locale");
    // Locales with differing date orders, separators and scripts; each gets its own case.
    for (const char* name : {"ru_RU", "de_DE", "en_US", "en_GB", "fr_FR", "ja_JP", "pl_PL", "uk_UA", "zh_CN", "ko_KR"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// The formatter's own rendering of the locale's short date and time
// patterns against QLocale's.
void TestCellText::DatesAgreeWithQtFormatting()
{
    QFETCH(QString, locale);
    const QLocale l(locale);
    // A short date pattern with a two-digit year is widened to four digits, since the formatter is
    // expected to show the full year; "dd.MM.yy" would become "dd.MM.yyyy".
    QString datePattern = l.dateFormat(QLocale::ShortFormat);
    if (!datePattern.contains(QLatin1String("yyyy")))
        datePattern.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    QString timePattern = l.timeFormat(QLocale::ShortFormat);
    // A short time pattern without seconds gets ":ss" right after the minutes, so "h:mm" becomes
    // "h:mm:ss"; the formatter is expected to show seconds.
    if (!timePattern.contains(u's'))
        timePattern.insert(timePattern.indexOf(QLatin1String("mm")) + 2, QLatin1String(":ss"));
    // The same origin the formatter counts serials from.
    const QDate origin(1899, 12, 30);
    // 00:00:01 keeps a time part just past midnight, where a whole day would show no time.
    for (const QDateTime& moment :
         {QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)), QDateTime(QDate(1990, 12, 31), QTime(13, 45, 30)),
          QDateTime(QDate(2001, 11, 22), QTime(0, 0, 1)), QDateTime(QDate(1975, 1, 1), QTime(12, 0, 0))}) {
        // For 2024-03-05 07:08:09 the fraction is 25689000 ms / 86400000, about 0.2973, added to
        // the day count from the origin.
        const double serial = origin.daysTo(moment.date()) + moment.time().msecsSinceStartOfDay() / 86400000.0;
        // The formatter is expected to join the date and the time with one space.
        const QString expected = l.toString(moment.date(), datePattern) + u' ' + l.toString(moment.time(), timePattern);
        // value() throws on an empty result, so a date with no text fails the case.
        QCOMPARE(FormatCellValue(Make(CellValue::Kind::Date, serial), l).value(), expected);
    }
}

void TestCellText::ErrorValueHasNoText()
{
    // Each code is kept as the cell's text, as the readers store it.
    for (const char* code : {"#N/A", "#DIV/0!", "#VALUE!", "#REF!"}) {
        const CellValue error = Make(CellValue::Kind::Error, 0, QString::fromLatin1(code));
        // An error gives an empty optional, where the Empty kind gives an empty string, so a
        // caller can tell an error from a blank cell.
        QVERIFY(!FormatCellValue(error, QLocale::c()).has_value());
    }
}

void TestCellText::CellReferences_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("expected");
    // Columns are letters in base 26 with no zero digit: 26 is Z, 27 is AA (1×26+1), 52 is AZ
    // (1×26+26) and 53 is BA (2×26+1).
    QTest::newRow("A1") << 1 << 1 << "A1";
    QTest::newRow("B7") << 7 << 2 << "B7";
    QTest::newRow("Z1") << 1 << 26 << "Z1";
    QTest::newRow("AA10") << 10 << 27 << "AA10";
    QTest::newRow("AZ2") << 2 << 52 << "AZ2";
    QTest::newRow("BA3") << 3 << 53 << "BA3";
    // XFD is 24×676 + 6×26 + 4 = 16384, the last column an .xlsx sheet has; 1048576 is its last
    // row.
    QTest::newRow("XFD1048576") << 1048576 << 16384 << "XFD1048576";
}

void TestCellText::CellReferences()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, expected);
    // The row comes first and the column second, while the text puts the column letters first.
    QCOMPARE(CellReference(row, column), expected);
}

void TestCellText::WorkbookSerials_data()
{
    QTest::addColumn<double>("serial");
    QTest::addColumn<bool>("date1904");
    QTest::addColumn<QString>("expected");
    // Serials as spreadsheets number these days (1900 system: 1 is
    // 1900-01-01, 60 the nonexistent 1900-02-29, 61 is 1900-03-01;
    // 1904 system: 0 is 1904-01-01).
    QTest::newRow("1900 first day") << 1.0 << false << "1900-01-01";
    // Counted from 1899-12-30, serial 59 would be 1900-02-27; the expected 1900-02-28 means
    // serials below 60 move one day on, while 61 from that origin is already 1900-03-01.
    QTest::newRow("1900 before the phantom leap day") << 59.0 << false << "1900-02-28";
    QTest::newRow("1900 after the phantom leap day") << 61.0 << false << "1900-03-01";
    // 45366 - 43904 = 1462, the days between the two systems' origins, so both rows name the same
    // date.
    QTest::newRow("1900 modern") << 45366.0 << false << "2024-03-15";
    QTest::newRow("1904 origin") << 0.0 << true << "1904-01-01";
    QTest::newRow("1904 modern") << 43904.0 << true << "2024-03-15";
}

void TestCellText::WorkbookSerials()
{
    QFETCH(double, serial);
    QFETCH(bool, date1904);
    QFETCH(QString, expected);
    // The C locale shows a date as yyyy-MM-dd, which makes the expected text independent of the
    // system locale.
    const CellValue value = Make(CellValue::Kind::Date, DateSerialFromWorkbookSerial(serial, date1904));
    QCOMPARE(FormatCellValue(value, QLocale::c()).value(), expected);
}

void TestCellText::IsoDates_data()
{
    QTest::addColumn<QString>("iso");
    QTest::addColumn<QString>("expected");
    // A fraction of a second is dropped (30.4 gives 30), a Z suffix is accepted, and midnight
    // shows as the date alone.
    QTest::newRow("date") << "1990-12-31"
                          << "1990-12-31";
    QTest::newRow("date and time") << "2024-03-15T13:45:30"
                                   << "2024-03-15 13:45:30";
    QTest::newRow("fraction of a second") << "2024-03-15T13:45:30.4"
                                          << "2024-03-15 13:45:30";
    QTest::newRow("zone suffix") << "2024-03-15T00:00:00Z"
                                 << "2024-03-15";
    // Text that is no date, or whose hour is 25, gives no serial.
    QTest::newRow("not a date") << "yesterday"
                                << "";
    QTest::newRow("bad time") << "2024-03-15T25:99"
                              << "";
}

void TestCellText::IsoDates()
{
    QFETCH(QString, iso);
    QFETCH(QString, expected);
    const std::optional<double> serial = DateSerialFromIsoText(iso);
    // An empty expected text marks a case that must give no serial.
    if (expected.isEmpty()) {
        QVERIFY(!serial.has_value());
        return;
    }
    QVERIFY(serial.has_value());
    QCOMPARE(FormatCellValue(Make(CellValue::Kind::Date, *serial), QLocale::c()).value(), expected);
}

QTEST_GUILESS_MAIN(TestCellText)
#include "TestCellText.moc"
