#pragma once

#include "SheetCells.h"

#include <QString>

// One loader per workbook format. Each reads the first worksheet (first in
// the workbook's sheet order) of the file and nothing else, never writes the
// file, and raises VelmoraError naming the file and the reason when the file
// is damaged, encrypted, unsupported or exceeds the reader's limits.
SheetCells LoadXlsxFirstSheet(const QString& path);
SheetCells LoadOdsFirstSheet(const QString& path);
SheetCells LoadXlsFirstSheet(const QString& path);
