#pragma once

#include "SheetCells.h"

#include <QString>

// One loader per workbook format. Each reads the first worksheet (first in
// the workbook's sheet order) of the file and nothing else, never writes the
// file, and raises VelmoraError naming the file and the reason when the file
// is damaged, encrypted, unsupported or exceeds the limits (the readers'
// own unless a test gives smaller ones).
SheetCells LoadXlsxFirstSheet(const QString& path, SheetLimits limits = {});
SheetCells LoadOdsFirstSheet(const QString& path, SheetLimits limits = {});
SheetCells LoadXlsFirstSheet(const QString& path, SheetLimits limits = {});

// The loader of the file's format (told apart by content, see
// WorkbookFormat.h).
SheetCells LoadFirstSheet(const QString& path, SheetLimits limits = {});
