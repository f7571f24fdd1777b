/*
 * Decides whether a run reads from another source than the last journaled run, and words the
 * messages for that case. IsOtherSource compares the source kinds and, for directory sources only,
 * the base DN and the group after ComparableDn has normalised both. Question and Refusal both
 * start with the sentence Situation builds from Describe of each source.
 */
#include "SourceGuard.h"

#include "BlockGuard.h"
#include "SourceKind.h"

#include <QRegularExpression>

namespace {

QString Situation(const JournalRun& last, const JournalSource& current)
{
    return QStringLiteral(
               "The last run (%1, %2) took its people from %3; this run takes them from %4. Two sources "
               "on one user database block each other's people at every run.")
        .arg(last.Id)
        .arg(JournalTime(last.Ended), SourceGuard::Describe(last.Source), SourceGuard::Describe(current));
}

}  // namespace

QString SourceGuard::ComparableDn(const QString& dn)
{
    static const QRegularExpression spacesAfterComma(QStringLiteral(",\\s+"));
    // Example: " CN=Staff, DC=Example,DC=com " and "cn=staff,dc=example,dc=com" both become the
    // latter. Spaces before a comma are kept.
    QString comparable = dn.trimmed().toCaseFolded();
    comparable.replace(spacesAfterComma, QStringLiteral(","));
    return comparable;
}

bool SourceGuard::IsOtherSource(const JournalSource& last, const JournalSource& current)
{
    if (last.Kind != current.Kind)
        return true;
    // Same kind but not a directory, such as two workbooks: different paths or contents never
    // count as another source.
    if (!IsSourceKind(current.Kind, SourceKind::Directory))
        return false;
    return ComparableDn(last.BaseDN) != ComparableDn(current.BaseDN)
           || ComparableDn(last.Group) != ComparableDn(current.Group);
}

QString SourceGuard::Describe(const JournalSource& source)
{
    if (IsSourceKind(source.Kind, SourceKind::Directory))
        return QStringLiteral("the directory group %1 under %2").arg(source.Group, source.BaseDN);
    return QStringLiteral("a workbook (%1)").arg(source.Path);
}

QString SourceGuard::Question(const JournalRun& last, const JournalSource& current)
{
    return Situation(last, current)
           + QStringLiteral("\n\nRun from the new source? \"%1\" changes nothing.").arg(BlockGuardTexts::StopAnswer());
}

QString SourceGuard::RunAnswer()
{
    return QStringLiteral("Run from the new source");
}

QString SourceGuard::StoppedLine()
{
    return QStringLiteral("----- Stopped by the source guard: nothing was changed -----");
}

QString SourceGuard::Refusal(const JournalRun& last, const JournalSource& current)
{
    return Situation(last, current) + QStringLiteral(" Nothing was changed.");
}
