/*
 * Decides whether a cell's number is a plain number, a date or an elapsed time, either from a
 * built-in format id or by scanning a format code, then wraps the number in a CellValue of that
 * kind. Only the date kind passes the number through the workbook date-system conversion.
 */
#include "NumberFormats.h"

#include "CellText.h"

namespace {

// "[h]", "[HH]", "[mm]", "[s]": one letter of h, m or s, repeated.
bool IsElapsedBracket(QStringView inner)
{
    if (inner.isEmpty())
        return false;
    // Every character must equal the first, ignoring case, so "[Hh]" counts but "[hm]" does not.
    const QChar first = inner[0].toLower();
    if (first != u'h' && first != u'm' && first != u's')
        return false;
    for (const QChar c : inner) {
        if (c.toLower() != first)
            return false;
    }
    return true;
}

bool IsDateCode(char16_t c)
{
    switch (c) {
    case u'd':
    case u'D':
    case u'm':
    case u'M':
    case u'y':
    case u'Y':
    case u'h':
    case u'H':
    case u's':
    case u'S':
        return true;
    default:
        return false;
    }
}

}  // namespace

NumberFormatKind BuiltInFormatKind(int formatId)
{
    // Tested before the ranges, since 46 also falls inside 45-47.
    if (formatId == 46)
        return NumberFormatKind::Duration;
    const bool date = (formatId >= 14 && formatId <= 22) || (formatId >= 27 && formatId <= 36)
                      || (formatId >= 45 && formatId <= 47) || (formatId >= 50 && formatId <= 58);
    return date ? NumberFormatKind::Date : NumberFormatKind::Number;
}

NumberFormatKind FormatCodeKind(const QString& code)
{
    bool date = false;
    const qsizetype n = code.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = code[i].unicode();
        if (c == u'"') {
            const qsizetype close = code.indexOf(u'"', i + 1);
            // An unclosed quote ends the scan, so the characters after it are never looked at.
            if (close < 0)
                break;
            i = close;
        } else if (c == u'\\' || c == u'_' || c == u'*') {
            // At the last character this steps past the end and the loop stops.
            ++i;  // the next character is literal (or the padding character)
        } else if (c == u'[') {
            const qsizetype close = code.indexOf(u']', i + 1);
            if (close < 0)
                break;
            // An elapsed bracket wins at once, even after date codes: "dd [h]" is a Duration.
            if (IsElapsedBracket(QStringView(code).sliced(i + 1, close - i - 1)))
                return NumberFormatKind::Duration;
            i = close;
        } else if (IsDateCode(c)) {
            date = true;
        }
    }
    return date ? NumberFormatKind::Date : NumberFormatKind::Number;
}

CellValue NumberCellValue(double number, NumberFormatKind kind, bool date1904)
{
    CellValue value;
    value.number = number;
    switch (kind) {
    case NumberFormatKind::Number:
        value.kind = CellValue::Kind::Number;
        break;
    case NumberFormatKind::Date:
        value.kind = CellValue::Kind::Date;
        value.number = DateSerialFromWorkbookSerial(number, date1904);
        break;
    case NumberFormatKind::Duration:
        value.kind = CellValue::Kind::Duration;
        break;
    }
    return value;
}
