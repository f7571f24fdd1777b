#pragma once

#include "SheetCells.h"

#include <QString>

// What a cell's number format makes of its number. One rule for every
// reader, so that a workbook saved in either format gives the same texts.
enum class NumberFormatKind : std::uint8_t {
    Number,
    // A calendar date or a time of day ("dd.mm.yyyy", "h:mm").
    Date,
    // An elapsed time ("[h]:mm", "[mm]:ss", "[ss]"): a count of hours,
    // minutes or seconds that may run past a day, not a point in time.
    Duration,
};

// Built-in format ids with no format record of their own: 14-22 and 45-47,
// and the locale-dependent 27-36 and 50-58, are dates and times; 46
// ("[h]:mm:ss") is an elapsed time.
NumberFormatKind BuiltInFormatKind(int formatId);

// A format code is an elapsed time when it holds a bracketed [h], [m] or [s]
// run (any case, any length), else a date when it holds a day, month, year,
// hour or second code (d, m, y, h, s in either case). Quoted text, other
// bracketed parts ("[Red]", "[$-409]"), characters escaped by a backslash
// and those used by the '_' and '*' padding codes never count.
NumberFormatKind FormatCodeKind(const QString& code);

// The value a number shown in a format of this kind stands for. A date
// moves by the workbook's date system; an elapsed time is a plain count of
// days and does not.
CellValue NumberCellValue(double number, NumberFormatKind kind, bool date1904);
