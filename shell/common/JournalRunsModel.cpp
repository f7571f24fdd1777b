/*
 * Holds the run list exactly as SetRuns gives it and turns each run into the cell texts of the
 * History table's seven columns; the same text serves as display and as tooltip. Rows map to runs
 * through RunAt, and ids to rows through the linear scan in RowOf.
 */
#include "JournalRunsModel.h"

#include "JournalText.h"

#include <QStringList>

void JournalRunsModel::SetRuns(std::vector<JournalRun> runs)
{
    // A reset rather than row inserts: the whole list is replaced, so views drop every index they
    // held into the old one.
    beginResetModel();
    runs_ = std::move(runs);
    endResetModel();
}

int JournalRunsModel::RowOf(qint64 id) const
{
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (runs_[i].Id == id)
            return static_cast<int>(i);
    }
    return -1;
}

int JournalRunsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(runs_.size());
}

int JournalRunsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString JournalRunsModel::UndoText(const JournalRun& run)
{
    QStringList parts;
    // A run can be both an undo and undone: UndoOf 5 and UndoneBy 9 give "undo of 5, undone by 9".
    if (run.UndoOf)
        parts << QStringLiteral("undo of %1").arg(*run.UndoOf);
    if (run.UndoneBy)
        parts << QStringLiteral("undone by %1").arg(*run.UndoneBy);
    return parts.join(QStringLiteral(", "));
}

QString JournalRunsModel::CellText(const JournalRun& run, int column) const
{
    switch (column) {
    case IdColumn:
        return QString::number(run.Id);
    case TimeColumn:
        // Ended is shown in local time with seconds; the fields run from year to second, so the
        // text sorts in time order.
        return run.Ended.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case ProgramColumn:
        return run.Mode == QLatin1String("undo") ? run.Program + QStringLiteral(" (undo)") : run.Program;
    case UserColumn:
        return run.User + u'@' + run.Host;
    case SourceColumn:
        return JournalSourceText(run.Source);
    case CountsColumn:
        return JournalCountsText(run.Counts);
    case UndoColumn:
        return UndoText(run);
    default:
        return {};
    }
}

QVariant JournalRunsModel::data(const QModelIndex& index, int role) const
{
    // Rows past the end give an empty value instead of reaching RunAt, whose at() would throw.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return CellText(RunAt(index.row()), index.column());
    return {};
}

QVariant JournalRunsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* const Titles[ColumnCount] = {"Run", "Time", "Program", "User and host", "Source", "Counts",
                                                    "Undo"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(Titles[section]) : QVariant();
}
