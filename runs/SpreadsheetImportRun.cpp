#include "SpreadsheetImportRun.h"

#include "AccountSynchroniser.h"
#include "FieldCheck.h"
#include "RecUser.h"
#include "RunStage.h"
#include "SourceKind.h"
#include "SourceRecords.h"
#include "VelmoraError.h"
#include "WorkbookReader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <future>

namespace {

const QString InputNotFound = QStringLiteral("Not found Input. Please select Input.");

// Row 1 holds the sheet's titles and is never read.
constexpr int FirstRow = 2;
// Empty rows (columns 1 to 3 empty) are counted over the whole sheet, not
// only consecutive ones; the run ends right after this many.
constexpr int EmptyRowsBeforeStop = 100;
// Progress is told every so many rows.
constexpr int ProgressEveryRows = 1000;

// Staff-list columns, counted from 1.
constexpr int ColumnDepartment = 1;
constexpr int ColumnFullName = 2;
constexpr int ColumnBirth = 3;
constexpr int ColumnTelephone = 6;
constexpr int ColumnEmail = 7;
constexpr int ColumnJobTitle = 8;
constexpr int ColumnLogin = 10;

QString RowFailure(const QString& inputPath, const SourceRecords& records, qsizetype index, const QString& reason)
{
    // The database's reason alone does not tell the operator which line of
    // the staff list to look at.
    return QStringLiteral("Row %1 of the workbook \"%2\" (login \"%3\") could not be applied: %4")
        .arg(records.Text(index, SourceRecords::Origin), inputPath, records.Text(index, SourceRecords::Login), reason);
}

// The workbook as the journal keeps it: the file's name, size and SHA-256
// (a later question "which export was this?" is answered by the hash).
JournalSource WorkbookSource(const QString& inputPath)
{
    JournalSource source;
    source.Kind = SourceKindName(SourceKind::Workbook);
    source.Path = QFileInfo(inputPath).absoluteFilePath();
    QFile file(inputPath);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (file.open(QIODevice::ReadOnly) && hash.addData(&file)) {
        source.Size = file.size();
        source.Sha256 = QString::fromLatin1(hash.result().toHex());
    }
    return source;
}

}  // namespace

SpreadsheetImportRun::SpreadsheetImportRun(LogPane& memo1, LogPane& memo2, MessageNotifier& messages,
                                           RunOptions options)
    : memo1_(memo1),
      memo2_(memo2),
      messages_(messages),
      options_(options)
{
}

RunResult SpreadsheetImportRun::Execute(const QString& inputPath, const QString& dataBase)
{
    AccountSynchroniser synchroniser(SynchroniserPolicy::Spreadsheet);
    ApplyRun run(synchroniser, memo1_, memo2_, options_);
    RefuseNulCharacter(QStringLiteral("Input"), inputPath);
    RefuseNulCharacter(QStringLiteral("DataBase"), dataBase);
    run.Begin();
    if (!run.OpenDatabase(dataBase, messages_))
        return {};

    // A wrong Input path leaves the database connected and nothing blocked.
    if (!QFileInfo(inputPath).isFile()) {
        messages_.ShowMessage(InputNotFound);
        return {};
    }

    // The journal's hash of the file, taken while the workbook is read: at
    // the largest sheets it takes a few hundred milliseconds of its own.
    MarkRunStage(RunStage::Reading);
    std::future<JournalSource> source = std::async(std::launch::async, WorkbookSource, inputPath);
    WorkbookReader reader;
    const bool startedByTool = reader.AttachApplication();
    reader.OpenWorkbook(inputPath);
    std::optional<SourceRecords> records = ReadRecords(reader);
    reader.CloseWorkbook();
    reader.LeaveApplication(startedByTool);
    if (!records)
        return run.Cancel();

    run.SetSource(source.get());
    return run.Apply(*records, [&inputPath](const SourceRecords& source, qsizetype index, const QString& reason) {
        return RowFailure(inputPath, source, index, reason);
    });
}

std::optional<SourceRecords> SpreadsheetImportRun::ReadRecords(const WorkbookReader& reader)
{
    SourceRecords records;
    // The record lives for the whole sheet and is never reset: Department
    // carries over from its header row to the person rows below it.
    RecUser user;
    int emptyRows = 0;
    for (int row = FirstRow; emptyRows <= EmptyRowsBeforeStop; ++row) {
        if (row % ProgressEveryRows == 0) {
            if (options_.Progress)
                options_.Progress->SourceRead(row - FirstRow);
            if (options_.Progress && options_.Progress->CancelRequested())
                return std::nullopt;
        }
        // Read in this order on purpose: a cell that cannot be read ends the
        // run at the first such cell of the row.
        const QString departmentCell = reader.CellText(row, ColumnDepartment);
        user.FullName = reader.CellText(row, ColumnFullName);
        user.Birth = reader.CellText(row, ColumnBirth);
        user.Telephone = reader.CellText(row, ColumnTelephone);
        user.Login = reader.CellText(row, ColumnLogin);
        user.Email = reader.CellText(row, ColumnEmail);
        user.JobTitle = reader.CellText(row, ColumnJobTitle);

        if (!user.FullName.isEmpty() && !user.Birth.isEmpty() && !user.Login.isEmpty()) {
            records.Append(user, QString::number(row));
        } else if (!departmentCell.isEmpty() && user.JobTitle.isEmpty()) {
            user.Department = departmentCell;
            user.Department.remove(u'"');
        } else if (departmentCell.isEmpty() && user.FullName.isEmpty() && user.Birth.isEmpty()) {
            ++emptyRows;
        } else {
            records.CountSkipped(user.Login, QStringLiteral("row %1: no %2")
                                                 .arg(row)
                                                 .arg(user.FullName.isEmpty() ? QStringLiteral("full name")
                                                                              : QStringLiteral("birth date")));
        }
    }
    if (options_.Progress && options_.Progress->CancelRequested())
        return std::nullopt;
    return records;
}
