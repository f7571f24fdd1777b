#pragma once

#include "SheetCells.h"

#include <QByteArrayView>
#include <QLocale>
#include <QString>

#include <optional>

// Turns one loaded cell value into the text the import run stores:
// whole numbers of up to 15 digits as plain digits, other numbers as
// "%.15G" with the locale's decimal separator, dates as the locale's numeric
// short date with a four-digit year (time appended unless midnight, time
// alone for a day-0 serial), elapsed times as hours, minutes and seconds
// ("36:00:00", hours not wrapped at a day, whatever the locale),
// Booleans as "True"/"False". An error value has
// no text: the result is empty and the caller raises the conversion error.
std::optional<QString> FormatCellValue(const CellValue& value, const QLocale& locale);

// Whether text is one of the error values a workbook can hold ("#N/A",
// "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#NULL!",
// "#GETTING_DATA"), letter case ignored as spreadsheets do when they read
// them back.
bool IsErrorValueText(QStringView text);

// A number as workbook XML writes it ("12", "-1.5E-3"), blanks around it
// and one leading "+" allowed: false for anything else and for a value
// that is not finite.
bool ParseCellNumber(QByteArrayView text, double& number);

// The cell's name in A1 form ("B7", "AA10").
QString CellReference(int row, int column);

// A spreadsheet date serial as CellValue::Kind::Date stores it (days from
// 1899-12-30). In the 1900 system a serial below 61 counts from 1899-12-31,
// because that system treats 1900 as a leap year; the 1904 system counts
// from 1904-01-01.
double DateSerialFromWorkbookSerial(double serial, bool date1904);

// An ISO 8601 date or date-time ("2024-03-15", "2024-03-15T13:45:00.5") as
// a date serial (days from 1899-12-30), or nothing when it is not one.
std::optional<double> DateSerialFromIsoText(const QString& text);
