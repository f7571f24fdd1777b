/*
 * Turns journal values, sources, counts and column changes into single display lines.
 * JournalEscaped is the base that JournalValueText and JournalSourceText build on. ChangedColumns
 * picks which columns of an AccountChange to show, and ChangedColumnText renders one of them.
 * ChangeMatchesFilter decides which changes a filtered view keeps.
 */
#include "JournalText.h"

#include "SourceKind.h"

namespace {

bool Unprintable(QChar c)
{
    // Other_Control covers the C0 and C1 controls and DEL. Tab, CR and LF belong to it too, but
    // JournalEscaped catches those first with their short escapes.
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        // The direction overrides and isolates reorder what a terminal shows.
        return (c.unicode() >= 0x202a && c.unicode() <= 0x202e) || (c.unicode() >= 0x2066 && c.unicode() <= 0x2069);
    }
}

}  // namespace

QString JournalEscaped(const QString& value)
{
    QString shown;
    shown.reserve(value.size());
    for (const QChar c : value) {
        if (c == u'\\')
            shown += QStringLiteral("\\\\");
        else if (c == u'\n')
            shown += QStringLiteral("\\n");
        else if (c == u'\r')
            shown += QStringLiteral("\\r");
        else if (c == u'\t')
            shown += QStringLiteral("\\t");
        else if (Unprintable(c))
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

QString JournalSourceText(const JournalSource& source)
{
    // A directory source shows its group and server; every other kind is shown by its path as a
    // workbook.
    if (IsSourceKind(source.Kind, SourceKind::Directory))
        return QStringLiteral("directory %1 (%2)").arg(JournalEscaped(source.Group), JournalEscaped(source.Server));
    return QStringLiteral("workbook %1").arg(JournalEscaped(source.Path));
}

QString JournalCountsText(const RunCounts& counts)
{
    return QStringLiteral(
               "created %1, updated %2, reactivated %3, unchanged %4, newly blocked %5, skipped %6, "
               "departments created %7")
        .arg(counts.Created)
        .arg(counts.Updated)
        .arg(counts.Reactivated)
        .arg(counts.Unchanged)
        .arg(counts.NewlyBlocked)
        .arg(counts.Skipped)
        .arg(counts.DepartmentsCreated);
}

QString JournalValueText(const QString& value)
{
    // A null QString prints NULL while an empty one prints "", so a missing value and an empty one
    // stay apart. Quotes are escaped after JournalEscaped, which adds none of its own.
    return value.isNull() ? QStringLiteral("NULL")
                          : u'"' + JournalEscaped(value).replace(u'"', QStringLiteral("\\\"")) + u'"';
}

std::vector<ChangedColumn> ChangedColumns(const AccountChange& change)
{
    std::vector<ChangedColumn> columns;
    for (int i = 0; i < AccountColumnCount; ++i) {
        const auto column = static_cast<AccountColumn>(i);
        const QString& after = change.After[column];
        // An existing account lists only the columns whose value SameColumnValue finds different.
        // A created account, which has no before values, lists only the columns given a non-null
        // value.
        if (change.Before && SameColumnValue((*change.Before)[column], after))
            continue;
        if (!change.Before && after.isNull())
            continue;
        // The before value is copied from the old row for an existing account and left empty for a
        // created one, which ChangedColumnText prints as "-".
        columns.push_back({column, change.Before ? std::optional<QString>((*change.Before)[column]) : std::nullopt,
                           after});
    }
    return columns;
}

QString ChangedColumnText(const ChangedColumn& changed, const QString& arrow)
{
    return QStringLiteral("%1: %2%3%4")
        .arg(AccountColumnName(changed.Column),
             changed.Before ? JournalValueText(*changed.Before) : QStringLiteral("-"), arrow,
             JournalValueText(changed.After));
}

bool ChangeMatchesFilter(const AccountChange& change, const QString& filter)
{
    if (filter.isEmpty())
        return true;
    // Case-insensitive substring test against the login and the full name before and after. The
    // login is checked only once, as the change holds a single Login.
    const auto holds = [&filter](const QString& text) { return text.contains(filter, Qt::CaseInsensitive); };
    return holds(change.Login) || holds(change.After[AccountColumn::FullName]) ||
           (change.Before && holds((*change.Before)[AccountColumn::FullName]));
}
