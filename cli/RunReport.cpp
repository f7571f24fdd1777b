/*
 * Assembles one run's --report JSON and writes it through QSaveFile, so the file changes only when
 * the whole text is committed; CheckRunReportWritable tests the same path beforehand by creating
 * and dropping a temporary file beside it.
 */
#include "RunReport.h"

#include "ProgramVersion.h"
#include "SourceKind.h"
#include "VelmoraError.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryFile>

namespace {

QString IsoUtc(const QDateTime& time)
{
    // Converted to UTC first, so the ISO text ends in Z whatever time spec the value carries.
    return time.toUTC().toString(Qt::ISODate);
}

QJsonValue OptionalId(const std::optional<qint64>& id)
{
    // An absent id is written as JSON null, so the key is present either way.
    return id ? QJsonValue(double(*id)) : QJsonValue(QJsonValue::Null);
}

}  // namespace

QJsonObject RunCountsJson(const RunCounts& counts)
{
    return QJsonObject{
        {QStringLiteral("created"), double(counts.Created)},
        {QStringLiteral("reactivated"), double(counts.Reactivated)},
        {QStringLiteral("updated"), double(counts.Updated)},
        {QStringLiteral("unchanged"), double(counts.Unchanged)},
        {QStringLiteral("newlyBlocked"), double(counts.NewlyBlocked)},
        {QStringLiteral("skipped"), double(counts.Skipped)},
        {QStringLiteral("departmentsCreated"), double(counts.DepartmentsCreated)},
    };
}

QByteArray RunReport::ToJson() const
{
    QJsonObject root{
        {QStringLiteral("program"), QStringLiteral("velmora-sync")},
        {QStringLiteral("version"), ProgramVersion()},
        {QStringLiteral("source"), Source},
        {QStringLiteral("started"), IsoUtc(Started)},
        {QStringLiteral("ended"), IsoUtc(Ended)},
        {QStringLiteral("outcome"), Outcome},
        {QStringLiteral("counts"), RunCountsJson(Counts)},
        {QStringLiteral("runId"), OptionalId(RunId)},
        {QStringLiteral("newlyBlockedLogins"), QJsonArray::fromStringList(NewlyBlockedLogins)},
        {QStringLiteral("error"), Error.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Error)},
        {QStringLiteral("notices"), QJsonArray::fromStringList(Notices)},
    };
    // Only a report whose Source names the directory kind carries these three keys.
    if (IsSourceKind(Source, SourceKind::Directory)) {
        root.insert(QStringLiteral("searchReferences"), QJsonArray::fromStringList(SearchReferences));
        root.insert(QStringLiteral("directoryKind"), DirectoryKind);
        root.insert(QStringLiteral("skipped"), QJsonArray::fromStringList(SkippedMembers));
    }
    // undoOf appears only when set, unlike runId, which is always there.
    if (UndoOf)
        root.insert(QStringLiteral("undoOf"), OptionalId(UndoOf));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

void WriteRunReport(const QString& path, const RunReport& report)
{
    QSaveFile file(path);
    // A failure at any of the three steps leaves the old report untouched; errorString names why.
    if (!file.open(QIODevice::WriteOnly) || file.write(report.ToJson()) < 0 || !file.commit())
        throw VelmoraError(QStringLiteral("The report %1 could not be written: %2").arg(path, file.errorString()));
}

void CheckRunReportWritable(const QString& path)
{
    const QFileInfo target(path);
    QString reason;
    // Tried in order: a folder at the path, an existing file that is not writable, then whether
    // the folder accepts a new file.
    if (target.isDir()) {
        reason = QStringLiteral("it is a folder");
    } else if (target.exists() && !target.isWritable()) {
        reason = QStringLiteral("it may not be replaced");
    } else {
        // The report is written beside its final name and renamed over it:
        // the folder must take a new file.
        QTemporaryFile probe(target.absoluteFilePath() + QStringLiteral(".XXXXXX"));
        // A missing folder fails here too; probe removes its file when it goes out of scope.
        if (!probe.open())
            reason = probe.errorString();
    }
    if (!reason.isEmpty())
        throw VelmoraError(QStringLiteral("The report %1 could not be written: %2.").arg(path, reason));
}
