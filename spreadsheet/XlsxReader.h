#pragma once

#include "SheetCells.h"
#include "ZipArchive.h"

// Loads the first worksheet of an Office Open XML workbook (.xlsx, .xlsm,
// transitional or strict) from an opened container. LoadXlsxFirstSheet(path)
// of SheetLoaders.h opens the file and calls this. A sheet of more text
// (shared strings included) than maxTextBytes is refused.
SheetCells LoadXlsxFirstSheet(ZipArchive& archive, std::int64_t maxTextBytes = kMaxSheetTextBytes);
