#pragma once

#include "JournalLoader.h"
#include "RunHistory.h"

#include <QAbstractTableModel>

#include <optional>
#include <vector>

// One run's changes as the History window shows them: the login, the kind
// and each changed column before → after, and why a newly blocked account
// was blocked. Rows come a page at a time, read off the window's thread as
// the view scrolls to them, so a run of 150,000 changes shows its first
// rows at once and never holds widgets for the rest.
class JournalChangesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { LoginColumn, KindColumn, ColumnsColumn, ReasonColumn, ColumnCount };
    static constexpr int PageRows = 200;

    explicit JournalChangesModel(QObject* parent = nullptr);

    // Starts over with run `runId` of the database (none: no rows), its
    // changes whose login or name holds `filter`; reads the first page.
    void Show(const QString& dataBase, std::optional<qint64> runId, const QString& filter);
    bool IsLoading() const { return loader_.IsLoading(); }
    // Every change of the run (that the filter keeps) has been read.
    bool IsComplete() const { return end_; }
    const JournalChangeRow& RowAt(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // "fullname: "A" → "B"; department: ..."
    static QString ColumnsText(const AccountChange& change);

signals:
    void PageShown();
    void LoadFailed(const QString& text);

private:
    void Append(JournalChangePage page);

    JournalLoader loader_;
    QString dataBase_;
    std::optional<qint64> runId_;
    QString filter_;
    std::vector<JournalChangeRow> rows_;
    qint64 lastSeq_ = 0;
    bool end_ = true;
};
