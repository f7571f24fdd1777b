#pragma once

#include "JournalLoader.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class JournalChangesModel;
class JournalRunsModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

// The journal of the DataBase field's database, over the main window: its
// runs newest first and, for the run selected, the accounts it changed,
// narrowed by a login or name. "Undo this run..." hands the run to the main
// window, which asks and undoes it as its Undo... button does. Reads nothing
// on the window's thread; a database without the journal says how to add
// it.
class HistoryWindow : public QWidget {
    Q_OBJECT
public:
    // The database the window shows, not whatever the DataBase field holds
    // by the time of the click: a run's number means nothing elsewhere.
    using UndoRequest = std::function<void(const QString& dataBase, qint64 runId)>;

    static constexpr int RunsShown = 1000;
    static constexpr int FilterDelayMs = 250;

    HistoryWindow(const QString& caption, UndoRequest undo, QWidget* parent);

    // Reads the runs of `dataBase`, keeping the run selected.
    void Open(const QString& dataBase);
    // Reads the runs of the database shown again (after a run or an undo).
    void Reload() { Open(dataBase_); }
    // False while the main window's run goes on: one run at a time.
    void SetUndoAllowed(bool allowed);
    std::optional<qint64> SelectedRun() const;
    void SelectRun(qint64 id);

    QLabel* StatusLabel;
    QTableView* RunsView;
    QLineEdit* FilterEdit;
    QTableView* ChangesView;
    QPushButton* UndoRunButton;
    JournalRunsModel* Runs;
    JournalChangesModel* Changes;

signals:
    // The runs are shown (or the reason they cannot be).
    void RunsShownNow();

private:
    void MakeControls();
    void LayOutControls();
    void ConnectControls();
    void ShowSelectedRun();
    void ShowFailure(const QString& text);
    void UpdateUndoButton();

    UndoRequest undo_;
    JournalLoader runsLoader_;
    QTimer filterTimer_;
    QString dataBase_;
    bool undoAllowed_ = true;
};
