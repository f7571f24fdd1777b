#pragma once

#include "SheetCells.h"

#include <QLocale>
#include <QString>

#include <memory>

// Reads the first worksheet of a workbook file (.xlsx, .ods or .xls, told
// apart by content) and gives its cells as text. There is no spreadsheet
// application behind it: AttachApplication returns false and
// LeaveApplication does nothing. Both stay because the reader's face is
// defined with them, called in this order: AttachApplication, OpenWorkbook,
// CellText, CloseWorkbook, LeaveApplication.
class WorkbookReader {
public:
    // limits: what a sheet may hold before OpenWorkbook refuses it; the
    // readers' own unless a test gives smaller ones.
    explicit WorkbookReader(SheetLimits limits = {});
    ~WorkbookReader();
    WorkbookReader(const WorkbookReader&) = delete;
    WorkbookReader& operator=(const WorkbookReader&) = delete;

    bool AttachApplication();
    // Loads the whole first worksheet read-only. Raises VelmoraError naming
    // the file and the reason for a damaged, encrypted or unsupported file.
    void OpenWorkbook(const QString& path);
    // 1-based row and column. Raises VelmoraError (a conversion error naming
    // the cell) for an error value.
    QString CellText(int row, int column) const;
    void CloseWorkbook();
    void LeaveApplication(bool startedByTool);

private:
    SheetLimits limits_;
    std::unique_ptr<SheetCells> sheet_;
    QString path_;
    // The locale numbers and dates are shown in, taken once a workbook.
    QLocale locale_;
};
