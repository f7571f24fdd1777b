/*
 * Implements the history command. It opens the journal through RunHistory and prints one login's
 * changes, one run with its changes, or a list of runs, as text or JSON on standard output. The
 * formatting helpers are shared with LoginHistory.cpp through HistoryText.h. Any exception is
 * caught at the top; output written so far is flushed, then one error line goes to standard error
 * with the failed status.
 */
#include "HistoryCommand.h"

#include "ConsoleOutput.h"
#include "ErrorText.h"
#include "JournalText.h"
#include "HistoryText.h"
#include "LoginHistory.h"
#include "RunHistory.h"
#include "RunReport.h"
#include "SourceKind.h"
#include "SyncCommand.h"
#include "VelmoraError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

// Standard output, as history writes it.
void Print(const QByteArray& text)
{
    // Writes raw bytes without flushing; the command flushes once, at its end or on failure.
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
}

void PrintLine(const QString& line)
{
    Print(line.toUtf8() + '\n');
}

QString RunLine(const JournalRun& run)
{
    // For example "42  TIME  PROGRAM MODE  USER@HOST  SOURCE  COUNTS". Program and mode are split
    // by one space, the other fields by two, and journal strings pass through JournalEscaped.
    QString line = QStringLiteral("%1  %2  %3 %4  %5@%6  %7  %8")
                       .arg(run.Id)
                       .arg(JournalTime(run.Ended), JournalEscaped(run.Program), JournalEscaped(run.Mode),
                            JournalEscaped(run.User), JournalEscaped(run.Host), JournalSourceText(run.Source),
                            JournalCountsText(run.Counts));
    if (run.UndoOf)
        line += QStringLiteral("  undo of %1").arg(*run.UndoOf);
    if (run.UndoneBy)
        line += QStringLiteral("  undone by %1").arg(*run.UndoneBy);
    return line;
}

QString ChangeLine(const AccountChange& change)
{
    QStringList columns;
    for (const ChangedColumn& changed : ChangedColumns(change))
        columns << ChangedColumnText(changed, QStringLiteral(" -> "));
    return QStringLiteral("  %1  %2  %3")
        .arg(JournalEscaped(change.Login), ChangeKindName(change.Kind), columns.join(QStringLiteral("; ")));
}

QJsonValue OptionalId(const std::optional<qint64>& id)
{
    // Ids go into JSON as doubles, exact up to 2^53; a missing link becomes null rather than an
    // absent key.
    return id ? QJsonValue(double(*id)) : QJsonValue(QJsonValue::Null);
}

QJsonObject SourceDetailJson(const JournalSource& source)
{
    // Directory sources give server, base DN, group and filter; any other kind is written as a
    // file with path, size and hash.
    if (IsSourceKind(source.Kind, SourceKind::Directory)) {
        return {{QStringLiteral("server"), source.Server},
                {QStringLiteral("baseDn"), source.BaseDN},
                {QStringLiteral("group"), source.Group},
                {QStringLiteral("filter"), source.Filter}};
    }
    return {{QStringLiteral("path"), source.Path},
            {QStringLiteral("size"), source.Size < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double(source.Size))},
            {QStringLiteral("sha256"), source.Sha256}};
}

QJsonObject RunJson(const JournalRun& run)
{
    return {{QStringLiteral("id"), double(run.Id)},
            {QStringLiteral("program"), run.Program},
            {QStringLiteral("mode"), run.Mode},
            {QStringLiteral("user"), run.User},
            {QStringLiteral("host"), run.Host},
            {QStringLiteral("source"), run.Source.Kind},
            {QStringLiteral("sourceDetail"), SourceDetailJson(run.Source)},
            {QStringLiteral("started"), JournalTime(run.Started)},
            {QStringLiteral("ended"), JournalTime(run.Ended)},
            {QStringLiteral("counts"), RunCountsJson(run.Counts)},
            {QStringLiteral("undoOf"), OptionalId(run.UndoOf)},
            {QStringLiteral("undoneBy"), OptionalId(run.UndoneBy)}};
}

QJsonValue ValuesJson(const std::optional<AccountValues>& values)
{
    if (!values)
        return QJsonValue(QJsonValue::Null);
    QJsonObject object;
    // Walks every AccountColumn by index, so each column appears as a key. A null QString becomes
    // JSON null, while an empty one stays "".
    for (int i = 0; i < AccountColumnCount; ++i) {
        const auto column = static_cast<AccountColumn>(i);
        const QString& value = (*values)[column];
        object.insert(AccountColumnName(column), value.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(value));
    }
    return object;
}

QByteArray ChangeJson(const AccountChange& change)
{
    const QJsonObject object{{QStringLiteral("login"), change.Login},
                             {QStringLiteral("change"), ChangeKindName(change.Kind)},
                             {QStringLiteral("before"), ValuesJson(change.Before)},
                             {QStringLiteral("after"), ValuesJson(change.After)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

namespace {

void PrintRunsList(RunHistory& history, const SyncArguments& arguments)
{
    const std::vector<JournalRun> runs = history.Runs(arguments.HistoryLimit);
    if (arguments.Json) {
        QJsonArray array;
        for (const JournalRun& run : runs)
            array.append(RunJson(run));
        // The run list is built as one indented array, unlike one run's changes, which are
        // streamed.
        Print(QJsonDocument(array).toJson(QJsonDocument::Indented));
        return;
    }
    for (const JournalRun& run : runs)
        PrintLine(RunLine(run));
}

// One run and its changes; the changes are written as they are read, so a
// run of a million changes needs no document of them in memory.
void PrintOneRun(RunHistory& history, qint64 id, bool json)
{
    const JournalRun run = history.Run(id);
    if (!json) {
        PrintLine(RunLine(run));
        history.ForEachChange(id, [](AccountChange& change) { PrintLine(ChangeLine(change)); });
        return;
    }
    QByteArray head = QJsonDocument(RunJson(run)).toJson(QJsonDocument::Compact);
    // Compact output ends with the object's closing brace and no newline, so chopping one byte
    // reopens the object. The result looks like {...,"changes":[\n{...},\n{...}\n]}.
    head.chop(1);  // the closing brace: the changes go inside
    Print(head + ",\"changes\":[");
    // Keeps a comma from coming before the first change; a run without changes prints
    // ,"changes":[\n]}.
    bool first = true;
    history.ForEachChange(id, [&first](AccountChange& change) {
        Print((first ? QByteArray("\n") : QByteArray(",\n")) + ChangeJson(change));
        first = false;
    });
    Print("\n]}\n");
}

}  // namespace

int RunHistoryCommand(const SyncArguments& arguments)
{
    try {
        RunHistory history(arguments.Database, arguments.TimeoutMs);
        // A login comes before a run id, and a run id before the list.
        if (!arguments.Login.isEmpty())
            PrintLoginHistory(history, arguments.Login, arguments.Json);
        else if (arguments.RunId)
            PrintOneRun(history, *arguments.RunId, arguments.Json);
        else
            PrintRunsList(history, arguments);
        std::fflush(stdout);
        return ExitDone;
    } catch (...) {
        // Output printed so far is flushed first, so the error line follows it.
        std::fflush(stdout);
        const FailureDescription failure = DescribeCurrentFailure();
        WriteErrorLine(QStringLiteral("velmora-sync: ") + ErrorLineText(failure, QString()));
        return ExitFailed;
    }
}
