#pragma once

#include "RunHistory.h"

#include <QAbstractTableModel>

#include <vector>

// The journal's runs as the History window lists them, newest first: the
// time in local time, the program, who ran it where, the source, the counts,
// and the undo that took it back or the run it took back.
class JournalRunsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { IdColumn, TimeColumn, ProgramColumn, UserColumn, SourceColumn, CountsColumn, UndoColumn, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    void SetRuns(std::vector<JournalRun> runs);
    const JournalRun& RunAt(int row) const { return runs_.at(static_cast<std::size_t>(row)); }
    // The row of run `id`, or -1.
    int RowOf(qint64 id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // "undone by 7", "undo of 5", or empty.
    static QString UndoText(const JournalRun& run);

private:
    QString CellText(const JournalRun& run, int column) const;

    std::vector<JournalRun> runs_;
};
