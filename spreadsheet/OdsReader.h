#pragma once

#include "SheetCells.h"
#include "ZipArchive.h"

// Loads the first table of an OpenDocument spreadsheet (.ods) from an opened
// container. LoadOdsFirstSheet(path) of SheetLoaders.h opens the file and
// calls this.
SheetCells LoadOdsFirstSheet(ZipArchive& archive);
