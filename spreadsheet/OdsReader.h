#pragma once

#include "SheetCells.h"
#include "ZipArchive.h"

// Loads the first table of an OpenDocument spreadsheet (.ods) from an opened
// container. LoadOdsFirstSheet(path) of SheetLoaders.h opens the file and
// calls this. A sheet past the limits is refused.
SheetCells LoadOdsFirstSheet(ZipArchive& archive, SheetLimits limits = {});
