#pragma once

#include "NumberFormats.h"
#include "ZipArchive.h"

#include <QString>
#include <QStringView>

#include <vector>

// The parts of an .xlsx package around its first worksheet: the
// relationships that lead to it, the workbook's date system, and what each
// cell style's number format makes of a number.

struct WorkbookInfo {
    bool date1904 = false;
    QString firstSheetPart;
    QString firstSheetName;
    QString stylesPart;
    QString sharedStringsPart;
};

// Finds the workbook part and its first worksheet (chart and macro sheets
// passed over). Raises the archive's error for a package that is not a
// workbook or whose first worksheet is missing.
WorkbookInfo ReadWorkbook(ZipArchive& archive);

// Per cell style (index of cellXfs): number, date or elapsed time. Empty
// when there is no styles part.
std::vector<NumberFormatKind> ReadStyleKinds(ZipArchive& archive, const QString& stylesPart);

// An XML Boolean as workbook parts write it: "1" or "true" (any case).
bool IsTrueValue(QStringView value);
