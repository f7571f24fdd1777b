#include "CellText.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>

#include <algorithm>
#include <charconv>
#include <vector>

#include <cmath>

namespace {

constexpr double kLargestPlainWhole = 999999999999999.0;  // 15 digits
constexpr qint64 kSecondsPerDay = 86400;

QString DecimalPoint(const QLocale& locale);

QString NumberText(double number, const QLocale& locale)
{
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) <= kLargestPlainWhole) {
        // "-0" never appears: -0.0 converts to 0. std::to_chars: QString::number
        // goes through the locale machinery, a cost per numeric cell.
        const auto whole = static_cast<qint64>(number);
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
        return QString::fromLatin1(digits, end - digits);
    }
    // As "%.15G" writes it, without printf's locale and format parsing.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 15);
    for (char* c = buffer; c != result.ptr; ++c) {
        if (*c >= 'a' && *c <= 'z')  // "e", "inf", "nan" in capitals, as %G has them
            *c = static_cast<char>(*c - 'a' + 'A');
    }
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    const QString separator = DecimalPoint(locale);
    if (separator != QLatin1String("."))
        text.replace(u'.', separator);
    return text;
}

// The locale's short date pattern with its year widened to four digits. The
// C locale (and a locale whose short form spells the month) gets ISO order.
QString FourDigitYearDatePattern(const QLocale& locale)
{
    if (locale.language() == QLocale::C)
        return QStringLiteral("yyyy-MM-dd");
    QString pattern = locale.dateFormat(QLocale::ShortFormat);
    if (pattern.contains(QLatin1String("MMM")) || !pattern.contains(u'y'))
        return QStringLiteral("yyyy-MM-dd");
    if (!pattern.contains(QLatin1String("yyyy")))
        pattern.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return pattern;
}

// The locale's short time pattern with seconds, as a system shows a stored
// time of day.
QString TimePatternWithSeconds(const QLocale& locale)
{
    if (locale.language() == QLocale::C)
        return QStringLiteral("HH:mm:ss");
    QString pattern = locale.timeFormat(QLocale::ShortFormat);
    if (!pattern.contains(u's')) {
        const qsizetype minutes = pattern.indexOf(QLatin1String("mm"));
        if (minutes >= 0)
            pattern.insert(minutes + 2, QLatin1String(":ss"));
    }
    return pattern;
}

// A date or time pattern taken apart once: numeric fields and literal text.
// A pattern with anything else (month names, zones) is left to QLocale.
struct Pattern {
    struct Part {
        char field = 0;  // 'd', 'M', 'y', 'h', 'H', 'm', 's', 'A' (AM/PM upper), 'a'; 0 for literal
        int width = 0;
        QString literal;
    };
    QString text;
    std::vector<Part> parts;
    bool numeric = true;
    bool twelveHour = false;
};

Pattern ParsePattern(const QString& text)
{
    Pattern pattern;
    pattern.text = text;
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text[i];
        if (c == u'\'') {
            const qsizetype close = text.indexOf(u'\'', i + 1);
            Pattern::Part literal;
            literal.literal = close < 0 ? text.mid(i + 1) : text.mid(i + 1, close - i - 1);
            pattern.parts.push_back(literal);
            i = close < 0 ? text.size() : close + 1;
            continue;
        }
        qsizetype run = 1;
        while (i + run < text.size() && text[i + run] == c)
            ++run;
        Pattern::Part part;
        const char16_t u = c.unicode();
        if ((u == u'd' || u == u'M') && run <= 2) {
            part.field = static_cast<char>(u);
        } else if (u == u'y' && (run == 2 || run == 4)) {
            part.field = 'y';
        } else if ((u == u'h' || u == u'H' || u == u'm' || u == u's') && run <= 2) {
            part.field = static_cast<char>(u);
        } else if ((u == u'A' || u == u'a') && run <= 2) {
            if (run == 2 && text[i + 1] != (u == u'A' ? u'P' : u'p'))
                pattern.numeric = false;
            part.field = static_cast<char>(u);
            pattern.twelveHour = true;
            run = run == 2 ? 2 : 1;
        } else if (c.isLetter()) {
            pattern.numeric = false;
        } else {
            part.literal = text.mid(i, run);
        }
        if (u == u'A' && i + 1 < text.size() && text[i + 1] == u'P')
            run = 2;
        if (u == u'a' && i + 1 < text.size() && text[i + 1] == u'p')
            run = 2;
        part.width = static_cast<int>(run);
        pattern.parts.push_back(part);
        i += run;
    }
    return pattern;
}

// Digits written straight into the text: a QString per date field cost
// more than the rest of a date's formatting.
void AppendNumber(QString& out, int value, int width)
{
    char16_t digits[12];
    int n = 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        out += u'-';
    for (int pad = n; pad < width; ++pad)
        out += u'0';
    while (n > 0)
        out += QChar(digits[--n]);
}

QString Apply(const Pattern& pattern, const QDate& date, const QTime& time, const QLocale& locale)
{
    if (!pattern.numeric) {
        return date.isValid() ? locale.toString(date, pattern.text) : locale.toString(time, pattern.text);
    }
    // Each of QDate's field getters works out the whole calendar date again.
    int year = 0;
    int month = 0;
    int day = 0;
    if (date.isValid())
        date.getDate(&year, &month, &day);
    QString out;
    out.reserve(pattern.text.size() + 4);
    for (const Pattern::Part& part : pattern.parts) {
        switch (part.field) {
        case 0:
            out += part.literal;
            break;
        case 'd':
            AppendNumber(out, day, part.width);
            break;
        case 'M':
            AppendNumber(out, month, part.width);
            break;
        case 'y':
            if (part.width == 4) {
                AppendNumber(out, year, 4);
            } else {
                AppendNumber(out, year % 100, 2);
            }
            break;
        case 'h': {
            int hour = time.hour();
            if (pattern.twelveHour) {
                hour %= 12;
                if (hour == 0)
                    hour = 12;
            }
            AppendNumber(out, hour, part.width);
            break;
        }
        case 'H':
            AppendNumber(out, time.hour(), part.width);
            break;
        case 'm':
            AppendNumber(out, time.minute(), part.width);
            break;
        case 's':
            AppendNumber(out, time.second(), part.width);
            break;
        case 'A':
            out += (time.hour() < 12 ? locale.amText() : locale.pmText()).toUpper();
            break;
        case 'a':
            out += (time.hour() < 12 ? locale.amText() : locale.pmText()).toLower();
            break;
        default:
            break;
        }
    }
    return out;
}

// What formatting needs of a locale, worked out once per locale in use.
struct LocaleFormats {
    QLocale locale;
    QString decimalPoint;
    Pattern date;
    Pattern time;
};

const LocaleFormats& FormatsFor(const QLocale& locale)
{
    thread_local std::optional<LocaleFormats> cached;
    if (!cached || !(cached->locale == locale)) {
        cached = LocaleFormats{locale, locale.decimalPoint(), ParsePattern(FourDigitYearDatePattern(locale)),
                               ParsePattern(TimePatternWithSeconds(locale))};
    }
    return *cached;
}

QString DecimalPoint(const QLocale& locale)
{
    return FormatsFor(locale).decimalPoint;
}

std::optional<QString> DateText(double serial, const QLocale& locale)
{
    static const QDate origin(1899, 12, 30);
    if (!std::isfinite(serial))
        return NumberText(serial, locale);
    const double totalSeconds = std::round(serial * static_cast<double>(kSecondsPerDay));
    // Beyond what QDate handles sensibly (and beyond any spreadsheet date):
    // show the serial as the number it is.
    if (std::fabs(totalSeconds) > 3.0e11)
        return NumberText(serial, locale);
    const auto seconds = static_cast<qint64>(totalSeconds);
    const qint64 days = seconds / kSecondsPerDay;
    qint64 secondOfDay = seconds % kSecondsPerDay;
    if (secondOfDay < 0) {
        // A negative serial's fraction counts forward from its day, the way
        // automation dates do (-1.25 is 1899-12-29 06:00).
        secondOfDay = -secondOfDay;
    }
    const QDate date = origin.addDays(days);
    const int year = date.isValid() ? date.year() : 0;
    if (year < 100 || year > 9999)
        return NumberText(serial, locale);
    const LocaleFormats& formats = FormatsFor(locale);
    const QTime time = QTime(0, 0).addSecs(static_cast<int>(secondOfDay));
    if (days == 0 && secondOfDay != 0)
        return Apply(formats.time, QDate(), time, locale);
    QString text = Apply(formats.date, date, QTime(), locale);
    if (secondOfDay != 0)
        text += u' ' + Apply(formats.time, QDate(), time, locale);
    return text;
}

// An elapsed time as a spreadsheet shows it in an "[h]:mm:ss" format: the
// hours run on past a day (36 hours is "36:00:00", not a date and a time),
// so the text stays the count the cell holds rather than a calendar date
// the workbook never meant.
QString DurationText(double days, const QLocale& locale)
{
    const double totalSeconds = std::round(days * static_cast<double>(kSecondsPerDay));
    if (!std::isfinite(totalSeconds) || std::fabs(totalSeconds) > 3.0e11)
        return NumberText(days, locale);
    const auto seconds = static_cast<qint64>(std::fabs(totalSeconds));
    QString out;
    if (totalSeconds < 0)
        out += u'-';
    out += QString::number(seconds / 3600);
    out += u':';
    AppendNumber(out, static_cast<int>(seconds / 60 % 60), 2);
    out += u':';
    AppendNumber(out, static_cast<int>(seconds % 60), 2);
    return out;
}

}  // namespace

std::optional<QString> FormatCellValue(const CellValue& value, const QLocale& locale)
{
    switch (value.kind) {
    case CellValue::Kind::Empty:
        return QString();
    case CellValue::Kind::Text:
        return value.text;
    case CellValue::Kind::Number:
        return NumberText(value.number, locale);
    case CellValue::Kind::Date:
        return DateText(value.number, locale);
    case CellValue::Kind::Duration:
        return DurationText(value.number, locale);
    case CellValue::Kind::Boolean:
        return value.number != 0 ? QStringLiteral("True") : QStringLiteral("False");
    case CellValue::Kind::Error:
        return std::nullopt;
    }
    return std::nullopt;
}

bool IsErrorValueText(QStringView text)
{
    static constexpr QLatin1StringView kErrorValues[] = {
        QLatin1StringView("#NULL!"), QLatin1StringView("#DIV/0!"),       QLatin1StringView("#VALUE!"),
        QLatin1StringView("#REF!"),  QLatin1StringView("#NAME?"),        QLatin1StringView("#NUM!"),
        QLatin1StringView("#N/A"),   QLatin1StringView("#GETTING_DATA"),
    };
    if (text.isEmpty() || text[0] != u'#')
        return false;
    for (QLatin1StringView value : kErrorValues) {
        if (text.compare(value, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool ParseCellNumber(QByteArrayView text, double& number)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin != end && blank(*begin))
        ++begin;
    while (end != begin && blank(end[-1]))
        --end;
    if (begin != end && *begin == '+')
        ++begin;
    const auto [stop, error] = std::from_chars(begin, end, number);
    return begin != end && error == std::errc() && stop == end && std::isfinite(number);
}

QString CellReference(int row, int column)
{
    QString letters;
    for (int c = column; c > 0; c = (c - 1) / 26)
        letters.prepend(QChar(u'A' + (c - 1) % 26));
    return letters + QString::number(row);
}

double DateSerialFromWorkbookSerial(double serial, bool date1904)
{
    if (date1904)
        return serial + 1462.0;
    if (serial < 61.0 && serial >= 1.0)
        return serial + 1.0;
    return serial;
}

std::optional<double> DateSerialFromIsoText(const QString& text)
{
    static const QDate origin(1899, 12, 30);
    QString trimmed = text.trimmed();
    // A time of day alone ("13:45:30") is a time on day 0.
    if (trimmed.size() >= 5 && trimmed[2] == u':')
        trimmed.prepend(QLatin1String("1899-12-30T"));
    const qsizetype t = trimmed.indexOf(u'T');
    const QDate date = QDate::fromString(t < 0 ? trimmed : trimmed.left(t), Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    double seconds = 0;
    if (t >= 0) {
        QString clock = trimmed.mid(t + 1);
        // A zone suffix does not move a wall-clock date.
        if (clock.endsWith(u'Z'))
            clock.chop(1);
        const qsizetype zone = std::max(clock.indexOf(u'+'), clock.lastIndexOf(u'-'));
        if (zone > 0)
            clock.truncate(zone);
        const QStringList parts = clock.split(u':');
        if (parts.size() < 2 || parts.size() > 3)
            return std::nullopt;
        bool ok = true;
        const int hours = parts[0].toInt(&ok);
        if (!ok)
            return std::nullopt;
        const int minutes = parts[1].toInt(&ok);
        if (!ok)
            return std::nullopt;
        double secs = 0;
        if (parts.size() == 3) {
            secs = parts[2].toDouble(&ok);
            if (!ok)
                return std::nullopt;
        }
        if (hours < 0 || hours > 24 || minutes < 0 || minutes > 59 || secs < 0 || secs >= 61)
            return std::nullopt;
        seconds = hours * 3600.0 + minutes * 60.0 + secs;
    }
    return static_cast<double>(origin.daysTo(date)) + seconds / static_cast<double>(kSecondsPerDay);
}
