#pragma once

#include "ApplyRun.h"
#include "RunOutputs.h"

#include <QString>

#include <optional>

class SourceRecords;
class WorkbookReader;

// One click on Run in VelmoraTesselExcel: open the database and the workbook,
// read every row of the first sheet that the run visits, then plan, check
// and apply the person rows with the spreadsheet variant of the
// synchroniser. Errors leave Execute as VelmoraError; a cell that cannot be
// read ends the run before anything is written.
class SpreadsheetImportRun {
public:
    SpreadsheetImportRun(LogPane& memo1, LogPane& memo2, MessageNotifier& messages, RunOptions options = {});

    // inputPath: the staff-list workbook (field FilenameEdit1); dataBase:
    // the user database's path or URI (field FilenameEdit2).
    RunResult Execute(const QString& inputPath, const QString& dataBase);

private:
    // Nothing when the run's starter stopped it while reading.
    std::optional<SourceRecords> ReadRecords(const WorkbookReader& reader);

    LogPane& memo1_;
    LogPane& memo2_;
    MessageNotifier& messages_;
    RunOptions options_;
};
