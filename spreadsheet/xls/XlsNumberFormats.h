#pragma once

#include <QString>

// Whether a cell's number format shows its number as a date or time, which is
// what makes the spreadsheet application hand the value out as a date.

// Built-in format ids with no FORMAT record of their own: 14-22 and 45-47,
// and the locale-dependent 27-36 and 50-58.
bool IsBuiltInDateFormat(int formatId);

// A format code shows a date when it holds a day, month, year, hour or second
// code (d, m, y, h, s in either case) outside quoted text, bracketed parts
// ("[Red]", "[$-409]", "[h]") and characters escaped by a backslash, or used
// by the '_' and '*' padding codes.
bool IsDateFormatCode(const QString& code);
