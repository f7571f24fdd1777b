#pragma once

#include "SheetCells.h"
#include "ZipArchive.h"

// Loads the first worksheet of an Office Open XML workbook (.xlsx, .xlsm,
// transitional or strict) from an opened container. LoadXlsxFirstSheet(path)
// of SheetLoaders.h opens the file and calls this. A sheet past the limits
// (its text counting the shared strings) is refused.
SheetCells LoadXlsxFirstSheet(ZipArchive& archive, SheetLimits limits = {});
