/*
 * Streams one login's journaled changes, each with its run. The output is either a JSON array
 * written piece by piece or text entries of two or three lines.
 */
#include "LoginHistory.h"

#include "HistoryText.h"
#include "JournalText.h"
#include "RunHistory.h"

#include <QJsonDocument>

void PrintLoginHistory(RunHistory& history, const QString& login, bool json)
{
    bool first = true;
    if (json)
        Print("[");
    history.ForEachChangeOfLogin(login, [&](const JournalRun& run, AccountChange& change) {
        if (json) {
            QJsonObject entry = RunJson(run);
            // ChangeJson yields bytes, so they are parsed back into an object to nest under
            // "change" inside the run's object.
            entry.insert(QStringLiteral("change"), QJsonDocument::fromJson(ChangeJson(change)).object());
            entry.insert(QStringLiteral("reason"),
                         change.BlockReason.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(change.BlockReason));
            Print((first ? QByteArray("\n") : QByteArray(",\n")) + QJsonDocument(entry).toJson(QJsonDocument::Compact));
        } else {
            QString line = QStringLiteral("%1  %2  %3  %4\n%5")
                               .arg(run.Id)
                               .arg(JournalTime(run.Ended), JournalEscaped(run.Program),
                                    JournalSourceText(run.Source), ChangeLine(change));
            if (!change.BlockReason.isEmpty())
                line += QStringLiteral("\n    reason: %1").arg(JournalEscaped(change.BlockReason));
            PrintLine(line);
        }
        first = false;
    });
    if (json)
        Print(first ? "]\n" : "\n]\n");
}
