#pragma once

#include "SheetCells.h"

#include <QByteArray>

// Reads the first worksheet of an Excel 5-2003 workbook (BIFF5 or BIFF8 in
// an OLE2 compound file) held in memory. Raises XlsFormatError with the
// reason when the data is damaged, encrypted or of an unsupported kind.
// LoadXlsFirstSheet is this plus reading the file and naming it in the error.
SheetCells ReadXlsFirstSheet(const QByteArray& fileData, SheetLimits limits = {});

// The same for the workbook stream alone, once taken out of its compound
// file: "Workbook" (BIFF8) or, when `bookStream`, the BIFF5 "Book" stream.
SheetCells ReadXlsWorkbookStream(const QByteArray& stream, bool bookStream, SheetLimits limits = {});

// The largest .xls file the reader takes in (it holds the file and its
// workbook stream in memory at once).
inline constexpr qint64 kMaxXlsFileSize = 512LL * 1024 * 1024;
