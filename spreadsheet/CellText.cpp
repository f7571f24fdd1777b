#include "CellText.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>

#include <algorithm>

#include <cmath>
#include <cstdio>

namespace {

constexpr double kLargestPlainWhole = 999999999999999.0;  // 15 digits
constexpr qint64 kSecondsPerDay = 86400;

QString NumberText(double number, const QLocale& locale)
{
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) <= kLargestPlainWhole) {
        const auto whole = static_cast<qint64>(number);
        return QString::number(whole);  // "-0" never appears: -0.0 converts to 0
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15G", number);
    QString text = QString::fromLatin1(buffer);
    const QString separator = locale.decimalPoint();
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
    qint64 days = seconds / kSecondsPerDay;
    qint64 secondOfDay = seconds % kSecondsPerDay;
    if (secondOfDay < 0) {
        // A negative serial's fraction counts forward from its day, the way
        // automation dates do (-1.25 is 1899-12-29 06:00).
        secondOfDay = -secondOfDay;
    }
    const QDate date = origin.addDays(days);
    if (!date.isValid() || date.year() < 100 || date.year() > 9999)
        return NumberText(serial, locale);
    const QTime time = QTime(0, 0).addSecs(static_cast<int>(secondOfDay));
    if (days == 0 && secondOfDay != 0)
        return locale.toString(time, TimePatternWithSeconds(locale));
    QString text = locale.toString(date, FourDigitYearDatePattern(locale));
    if (secondOfDay != 0)
        text += u' ' + locale.toString(time, TimePatternWithSeconds(locale));
    return text;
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
    case CellValue::Kind::Boolean:
        return value.number != 0 ? QStringLiteral("True") : QStringLiteral("False");
    case CellValue::Kind::Error:
        return std::nullopt;
    }
    return std::nullopt;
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
