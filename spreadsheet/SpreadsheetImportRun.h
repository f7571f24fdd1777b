#pragma once

#include "RunOutputs.h"

#include <QString>

class AccountSynchroniser;
class WorkbookReader;
struct RecUser;

// One click on Run in VelmoraTesselExcel: open the database and the workbook,
// block the updatable accounts and apply each person row of the first sheet
// with the spreadsheet variant of the synchroniser. Errors leave Execute as
// VelmoraError.
class SpreadsheetImportRun {
public:
    SpreadsheetImportRun(AccountSynchroniser& synchroniser, WorkbookReader& reader,
                         MessageNotifier& messages, PendingEventPump& events);

    // inputPath: FilenameEdit1; dataBase: FilenameEdit2. Returns at once,
    // doing nothing, when called while a run is in progress (the event pump
    // delivers clicks on Run between rows).
    void Execute(const QString& inputPath, const QString& dataBase);
    bool IsRunning() const;

private:
    void ApplyRows(const QString& inputPath, RecUser& user);
    void KeepAppliedChanges(const QString& failure);

    AccountSynchroniser& synchroniser_;
    WorkbookReader& reader_;
    MessageNotifier& messages_;
    PendingEventPump& events_;
    bool running_ = false;
};
