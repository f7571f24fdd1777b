/*
 * A table model that shows one run's account changes a page at a time from the journal. Show
 * resets the model to a new database, run and filter, and starts the first page. Every later page
 * is read by loader_ off the window's thread and starts after lastSeq_, the last position already
 * read. Append adds the page's rows and takes over its end flag. The view asks for more through
 * canFetchMore and fetchMore until the end is reached or a read fails.
 */
#include "JournalChangesModel.h"

#include "JournalText.h"

#include <QStringList>

#include <memory>

JournalChangesModel::JournalChangesModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

void JournalChangesModel::Show(const QString& dataBase, std::optional<qint64> runId, const QString& filter)
{
    // Superseding first keeps a page still loading for the earlier run from being appended to the
    // new one.
    loader_.Supersede();
    beginResetModel();
    dataBase_ = dataBase;
    runId_ = runId;
    filter_ = filter;
    rows_.clear();
    lastSeq_ = 0;
    // With no run there is nothing to fetch, so the model stays empty.
    end_ = !runId;
    endResetModel();
    if (canFetchMore({}))
        fetchMore({});
}

int JournalChangesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int JournalChangesModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Each changed column's before and after text is joined with an arrow, and the columns are
// separated by "; ".
QString JournalChangesModel::ColumnsText(const AccountChange& change)
{
    QStringList columns;
    for (const ChangedColumn& changed : ChangedColumns(change))
        columns << ChangedColumnText(changed, QStringLiteral(" \u2192 "));
    return columns.join(QStringLiteral("; "));
}

QVariant JournalChangesModel::data(const QModelIndex& index, int role) const
{
    // The tooltip repeats the cell's text, so a cut-off value can be read whole.
    if (!index.isValid() || index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const JournalChangeRow& row = RowAt(index.row());
    switch (index.column()) {
    case LoginColumn:
        return row.Change.Login;
    case KindColumn:
        return ChangeKindName(row.Change.Kind);
    case ColumnsColumn:
        return ColumnsText(row.Change);
    case ReasonColumn:
        return row.Reason;
    default:
        return {};
    }
}

QVariant JournalChangesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* const Titles[ColumnCount] = {"Login", "Change", "Columns (before \u2192 after)", "Reason"};
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(Titles[section]) : QVariant();
}

bool JournalChangesModel::canFetchMore(const QModelIndex& parent) const
{
    // Only one page loads at a time, and no page loads after the end or after a failed read.
    return !parent.isValid() && !end_ && !loader_.IsLoading();
}

void JournalChangesModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    // Copies are taken for the loader so that it never reads members that a later Show may change.
    const QString dataBase = dataBase_;
    // runId_ holds a value here, since end_ is false only when Show was given a run.
    const qint64 runId = *runId_;
    const qint64 after = lastSeq_;
    const QString filter = filter_;
    loader_.Start(
        [this, dataBase, runId, after, filter]() -> JournalLoader::Delivery {
            RunHistory history(dataBase);
            auto page = std::make_shared<JournalChangePage>(history.ChangesAfter(runId, after, PageRows, filter));
            return [this, page] { Append(std::move(*page)); };
        },
        [this](const QString& text) {
            // A failed read ends the paging, so the view stops asking for more.
            end_ = true;
            emit LoadFailed(text);
        });
}

void JournalChangesModel::Append(JournalChangePage page)
{
    lastSeq_ = page.LastSeq;
    end_ = page.End;
    // A page with no rows still updates the end flag and still emits PageShown.
    if (!page.Rows.empty()) {
        const int first = rowCount();
        // For n new rows the inserted range runs from first to first + n - 1.
        beginInsertRows({}, first, first + static_cast<int>(page.Rows.size()) - 1);
        for (JournalChangeRow& row : page.Rows)
            rows_.push_back(std::move(row));
        endInsertRows();
    }
    emit PageShown();
}
