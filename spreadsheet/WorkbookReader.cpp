#include "WorkbookReader.h"

#include "CellText.h"
#include "SheetCells.h"
#include "SheetLoaders.h"
#include "VelmoraError.h"

WorkbookReader::WorkbookReader(SheetLimits limits)
    : limits_(limits)
{
}

WorkbookReader::~WorkbookReader() = default;

bool WorkbookReader::AttachApplication()
{
    // No spreadsheet application is driven here: the files are read directly.
    return false;
}

void WorkbookReader::OpenWorkbook(const QString& path)
{
    sheet_ = std::make_unique<SheetCells>(LoadFirstSheet(path, limits_));
    path_ = path;
    locale_ = QLocale();
}

QString WorkbookReader::CellText(int row, int column) const
{
    if (!sheet_)
        throw VelmoraError(QStringLiteral("Cannot read cell %1: no workbook is open.").arg(CellReference(row, column)));
    const CellValue* value = sheet_->Find(row, column);
    if (!value)
        return QString();
    std::optional<QString> text = FormatCellValue(*value, locale_);
    if (!text) {
        throw VelmoraError(QStringLiteral("Cannot convert cell %1 of the workbook \"%2\" to text: it holds the "
                                          "error value %3.")
                               .arg(CellReference(row, column), path_, value->text));
    }
    return *text;
}

void WorkbookReader::CloseWorkbook()
{
    // The workbook was read whole and never written; dropping the cells is
    // all there is to closing it.
    sheet_.reset();
}

void WorkbookReader::LeaveApplication(bool /*startedByTool*/) {}
