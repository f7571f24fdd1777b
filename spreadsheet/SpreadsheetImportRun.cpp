#include "SpreadsheetImportRun.h"

#include "AccountSynchroniser.h"
#include "RecUser.h"
#include "VelmoraError.h"
#include "WorkbookReader.h"

#include <QFileInfo>

namespace {

const QString kInputNotFound = QStringLiteral("Not found Input. Please select Input.");

// Row 1 holds the sheet's titles and is never read.
constexpr int kFirstRow = 2;
// Empty rows (columns 1 to 3 empty) are counted over the whole sheet, not
// only consecutive ones; the run ends right after this many.
constexpr int kEmptyRowsBeforeStop = 100;

// Staff-list columns, counted from 1.
constexpr int kColumnDepartment = 1;
constexpr int kColumnFullName = 2;
constexpr int kColumnBirth = 3;
constexpr int kColumnTelephone = 6;
constexpr int kColumnEmail = 7;
constexpr int kColumnJobTitle = 8;
constexpr int kColumnLogin = 10;

// Clears the running flag however Execute is left, errors included, so that
// the operator can start another run after one failed.
class RunningFlag {
public:
    explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~RunningFlag() { flag_ = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

private:
    bool& flag_;
};

}  // namespace

SpreadsheetImportRun::SpreadsheetImportRun(AccountSynchroniser& synchroniser,
                                           WorkbookReader& reader, MessageNotifier& messages,
                                           PendingEventPump& events)
    : synchroniser_(synchroniser), reader_(reader), messages_(messages), events_(events)
{
}

bool SpreadsheetImportRun::IsRunning() const
{
    return running_;
}

void SpreadsheetImportRun::Execute(const QString& inputPath, const QString& dataBase)
{
    // The event pump between rows delivers clicks on Run; such a click must
    // not start a run inside the running one.
    if (running_)
        return;
    const RunningFlag running(running_);

    // The record lives for the whole run and is never reset: Department has
    // to carry over from its header row to the person rows below it.
    RecUser user;

    if (!synchroniser_.OpenUserDatabase(dataBase))
        return;

    // A wrong Input path leaves the database connected and nothing blocked.
    if (!QFileInfo(inputPath).isFile()) {
        messages_.ShowMessage(kInputNotFound);
        return;
    }

    const bool startedByTool = reader_.AttachApplication();
    reader_.OpenWorkbook(inputPath);
    // Only once the workbook is readable, so that an unreadable file leaves
    // every account as it was.
    synchroniser_.BlockUpdatableAccounts();
    try {
        ApplyRows(inputPath, user);
    } catch (const VelmoraError& error) {
        // What the rows before the failure applied is kept: make it
        // permanent now rather than whenever the event loop runs again.
        KeepAppliedChanges(error.Message());
        throw;
    } catch (...) {
        KeepAppliedChanges(QString());
        throw;
    }
    synchroniser_.CommitPendingChanges();

    reader_.CloseWorkbook();
    reader_.LeaveApplication(startedByTool);
}

void SpreadsheetImportRun::ApplyRows(const QString& inputPath, RecUser& user)
{
    int emptyRows = 0;
    bool stop = false;
    for (int row = kFirstRow; !stop; ++row) {
        events_.ProcessPendingEvents();

        // Read in this order on purpose: a cell that cannot be read ends the
        // run at the first such cell of the row.
        const QString departmentCell = reader_.CellText(row, kColumnDepartment);
        user.FullName = reader_.CellText(row, kColumnFullName);
        user.Birth = reader_.CellText(row, kColumnBirth);
        user.Telephone = reader_.CellText(row, kColumnTelephone);
        user.Login = reader_.CellText(row, kColumnLogin);
        user.Email = reader_.CellText(row, kColumnEmail);
        user.JobTitle = reader_.CellText(row, kColumnJobTitle);
        // Drawn at every row, applied or not.
        user.Password = synchroniser_.MakeInitialPassword();

        if (!user.FullName.isEmpty() && !user.Birth.isEmpty() && !user.Login.isEmpty()) {
            try {
                synchroniser_.EnsureDepartment(user.Department);
                synchroniser_.UpsertAccount(user);
            } catch (const VelmoraError& error) {
                // The database's reason alone does not tell the operator
                // which line of the staff list to look at.
                throw VelmoraError(QStringLiteral("Row %1 of the workbook \"%2\" (login \"%3\") could not be "
                                                  "applied: %4")
                                       .arg(QString::number(row), inputPath, user.Login, error.Message()));
            }
            continue;
        }
        if (!departmentCell.isEmpty() && user.JobTitle.isEmpty()) {
            user.Department = departmentCell;
            user.Department.remove(u'"');
        }
        if (departmentCell.isEmpty() && user.FullName.isEmpty() && user.Birth.isEmpty()) {
            ++emptyRows;
            stop = emptyRows > kEmptyRowsBeforeStop;
        }
    }
}

void SpreadsheetImportRun::KeepAppliedChanges(const QString& failure)
{
    try {
        synchroniser_.CommitPendingChanges();
    } catch (const VelmoraError& commitError) {
        // Then not even the rows before the failure are in the database; the
        // operator must learn both.
        if (failure.isEmpty())
            throw;
        throw VelmoraError(failure + QStringLiteral("\nThe rows applied before it could not be saved either: ")
                           + commitError.Message());
    }
}
