/*
 * Turns one finished run into a Prometheus textfile for its source: MetricsFileName picks a stable
 * name, MetricsText lays out five gauge families through MetricsBuilder, and WriteRunMetrics
 * replaces the file through QSaveFile. A run that is not ok reads the last success back from the
 * old file with LastSuccessIn and writes it again, so that value moves only when a run succeeds.
 */
#include "RunMetrics.h"

#include "VelmoraError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cmath>

namespace {

const QByteArray LastRunName = "velmora_sync_last_run_timestamp_seconds";
const QByteArray LastSuccessName = "velmora_sync_last_success_timestamp_seconds";
const QByteArray DurationName = "velmora_sync_run_duration_seconds";
const QByteArray OutcomeName = "velmora_sync_last_run_outcome";
const QByteArray ChangesName = "velmora_sync_changes";

// A change series' kind label and the RunCounts member it reads, so one loop writes all six
// series.
struct CountSeries {
    const char* label;
    qsizetype RunCounts::*count;
};

constexpr CountSeries ChangeSeries[] = {
    {"created", &RunCounts::Created},     {"reactivated", &RunCounts::Reactivated},
    {"updated", &RunCounts::Updated},     {"newly_blocked", &RunCounts::NewlyBlocked},
    {"unchanged", &RunCounts::Unchanged}, {"skipped", &RunCounts::Skipped},
};

// A label value as the format quotes it: backslash, double quote and line
// feed escaped, everything else as it is (UTF-8).
QByteArray LabelValue(const QString& value)
{
    QByteArray escaped;
    // Works on UTF-8 bytes: the three escaped characters are ASCII and never part of a multi-byte
    // sequence, so every other character passes through whole.
    for (const char byte : value.toUtf8()) {
        if (byte == '\\')
            escaped += "\\\\";
        else if (byte == '"')
            escaped += "\\\"";
        else if (byte == '\n')
            escaped += "\\n";
        else
            escaped += byte;
    }
    return '"' + escaped + '"';
}

QByteArray Seconds(const QDateTime& time)
{
    // Milliseconds since the epoch over 1000, with three decimals: 1700000000123 ms gives
    // 1700000000.123.
    return QByteArray::number(double(time.toMSecsSinceEpoch()) / 1000.0, 'f', 3);
}

class MetricsBuilder {
public:
    explicit MetricsBuilder(const RunMetrics& run)
        : sourceLabels_("source_kind=" + LabelValue(run.SourceKind) + ",source=" + LabelValue(run.Source))
    {
    }
    void Family(const QByteArray& name, const char* help)
    {
        text_ += "# HELP " + name + ' ' + help + "\n# TYPE " + name + " gauge\n";
    }
    // label: one more label besides the source's (its name and value), or none.
    void Sample(const QByteArray& name, const QByteArray& value, const char* label = nullptr,
                const char* labelValue = "")
    {
        text_ += name + '{' + sourceLabels_;
        if (label)
            text_ += ',' + QByteArray(label) + '=' + LabelValue(QString::fromUtf8(labelValue));
        text_ += "} " + value + '\n';
    }
    const QByteArray& Text() const { return text_; }

private:
    QByteArray sourceLabels_;
    QByteArray text_;
};

// Lower case letters and digits, every other run of characters one '-'.
QString FileNamePart(const QString& text, qsizetype longest)
{
    QString part;
    for (const QChar c : text.toLower()) {
        // Only ASCII letters and digits count; any other run of characters, accented letters
        // included, becomes one '-', and none is added to an empty part, so leading ones vanish.
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (plain)
            part += c;
        else if (!part.isEmpty() && !part.endsWith(u'-'))
            part += u'-';
    }
    // Truncation may end on '-', which is then stripped: 'CN=Velmora Users' with longest 11 gives
    // cn-velmora-, then cn-velmora.
    part.truncate(longest);
    while (part.endsWith(u'-'))
        part.chop(1);
    return part;
}

}  // namespace

QString MetricsFileName(const QString& sourceKind, const QString& source)
{
    // Eight hex digits of the source's SHA-256 keep apart sources whose readable parts agree, such
    // as DNs differing only in letter case or punctuation.
    const QByteArray hash = QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Sha256).toHex().left(8);
    QString name = QStringLiteral("velmora-sync-") + FileNamePart(sourceKind, 20);
    if (const QString readable = FileNamePart(source, 80); !readable.isEmpty())
        name += u'-' + readable;
    return name + u'-' + QString::fromLatin1(hash) + QStringLiteral(".prom");
}

QByteArray MetricsText(const RunMetrics& run, const std::optional<QDateTime>& lastSuccess)
{
    MetricsBuilder metrics(run);
    metrics.Family(LastRunName,
                   "When the last run ended (successful or not, dry runs too), in seconds since the epoch.");
    metrics.Sample(LastRunName, Seconds(run.Ended));
    metrics.Family(LastSuccessName,
                   "When the last run that was applied (outcome ok) ended, in seconds since the epoch; 0: never.");
    metrics.Sample(LastSuccessName, lastSuccess ? Seconds(*lastSuccess) : QByteArray("0"));
    metrics.Family(DurationName, "How long the last run took, in seconds.");
    metrics.Sample(DurationName, QByteArray::number(double(run.Started.msecsTo(run.Ended)) / 1000.0, 'f', 3));
    metrics.Family(OutcomeName, "1 for the way the last run ended, 0 for the others.");
    // One sample per known outcome, 1 on the run's own and 0 on the rest, so each outcome's series
    // exists after every run; an outcome outside the list leaves all five at 0.
    for (const char* outcome : MetricsOutcomes)
        metrics.Sample(OutcomeName, run.Outcome == QLatin1String(outcome) ? "1" : "0", "outcome", outcome);
    metrics.Family(ChangesName,
                   "The last run's people by what it did (or, refused or a dry run, would have done) to them.");
    for (const CountSeries& kind : ChangeSeries)
        metrics.Sample(ChangesName, QByteArray::number(qint64(run.Counts.*kind.count)), "kind", kind.label);
    return metrics.Text();
}

std::optional<QDateTime> LastSuccessIn(const QByteArray& text)
{
    for (const QByteArray& line : text.split('\n')) {
        // The name must be followed by '{' or ' ', so a longer metric name that merely begins with
        // it is passed over.
        if (!line.startsWith(LastSuccessName + '{') && !line.startsWith(LastSuccessName + ' '))
            continue;
        // The value is the last field: these files carry no timestamps.
        bool ok = false;
        // The first matching line decides: 1700000000.123 gives 1700000000123 ms; 0, which means
        // never, or unreadable text gives nothing.
        const double seconds = line.mid(line.lastIndexOf(' ') + 1).toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds <= 0)
            return std::nullopt;
        return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000)), Qt::UTC);
    }
    return std::nullopt;
}

QString WriteRunMetrics(const QString& directory, const RunMetrics& run)
{
    const QString path = QDir(directory).filePath(MetricsFileName(run.SourceKind, run.Source));
    // An ok run is its own last success; any other outcome, a dry run included, reads the old
    // file, and a missing or unreadable one means never, written as 0.
    std::optional<QDateTime> lastSuccess = run.Ended;
    if (run.Outcome != QLatin1String("ok")) {
        QFile previous(path);
        lastSuccess = previous.open(QIODevice::ReadOnly) ? LastSuccessIn(previous.readAll()) : std::nullopt;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(MetricsText(run, lastSuccess)) < 0 || !file.commit()) {
        throw VelmoraError(
            QStringLiteral("The metrics file %1 could not be written: %2").arg(path, file.errorString()));
    }
    return path;
}
