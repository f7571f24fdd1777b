#pragma once

#include <QString>

// What a file holds, told by its content, not by its name.
enum class WorkbookFormat { Xlsx, Ods, Xls };

// Looks at the file's signature (zip or OLE2) and, for a zip, at the parts
// it holds. Raises VelmoraError naming the file for a missing, empty,
// unreadable or unknown file.
WorkbookFormat DetectWorkbookFormat(const QString& path);
