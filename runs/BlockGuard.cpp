/*
 * Parses the block limit, judges a plan against it and words the guard's question and refusal. A
 * BlockLimit comes from Default, Off, Parse or FromSetting, and Configured reads the start-up
 * settings through FromSetting. Exceeded first applies the empty-source rule, unless
 * AllowingEmptySource made the copy in use, and then OverLimit compares the newly blocked count or
 * share with the kind's value. BlockGuardTexts builds the question and the refusal from the same
 * plan and limit, and both end their limit clause through LimitClause.
 */
#include "BlockGuard.h"

#include "ChangePlan.h"
#include "StartupEnvironment.h"
#include "VelmoraError.h"

#include <QRegularExpression>

namespace {

// The default trips only when both of these are passed at once, the share in percent and the
// count. ListedAccounts caps how many accounts the question lists.
constexpr int DefaultShare = 10;
constexpr int DefaultCount = 10;
constexpr int ListedAccounts = 20;

// "the limit is ...", and why a run within it still stops.
QString LimitClause(const ChangePlan& plan, const BlockLimit& limit)
{
    // The suffix depends only on the plan, not on whether the limit allows an empty source.
    return limit.Describe()
           + (plan.BlocksFromEmptySource() ? QStringLiteral("; the source holds nobody, which is never taken on the limit alone")
                                   : QString());
}

}  // namespace

BlockLimit BlockLimit::Default()
{
    return BlockLimit(Kind::Default, 0);
}

BlockLimit BlockLimit::Off()
{
    return BlockLimit(Kind::Off, 0);
}

std::optional<BlockLimit> BlockLimit::Parse(QStringView text)
{
    // Forms are tried in order: "off" in any case, then a count of one to nine digits, then a
    // share. For example " 12.5 %" gives Share 12.5 and "150%" matches the pattern but fails the
    // <= 100 check, while "-3" matches nothing and gives nullopt.
    const QString trimmed = text.trimmed().toString();
    if (trimmed.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return Off();
    static const QRegularExpression count(QStringLiteral("^[0-9]{1,9}$"));
    if (count.match(trimmed).hasMatch())
        return BlockLimit(Kind::Count, trimmed.toDouble());
    static const QRegularExpression share(QStringLiteral("^([0-9]{1,3}(\\.[0-9]{1,3})?) ?%$"));
    const QRegularExpressionMatch match = share.match(trimmed);
    if (match.hasMatch() && match.captured(1).toDouble() <= 100)
        return BlockLimit(Kind::Share, match.captured(1).toDouble());
    return std::nullopt;
}

BlockLimit BlockLimit::FromSetting(const QString& text, const QString& settingsFileName)
{
    // Blank or whitespace-only text is the default, so a missing MaxBlock never raises.
    if (text.trimmed().isEmpty())
        return Default();
    if (const std::optional<BlockLimit> limit = Parse(text))
        return *limit;
    throw VelmoraError(QStringLiteral("%1 not correct MaxBlock parameter").arg(settingsFileName));
}

BlockLimit BlockLimit::Configured()
{
    const StartupEnvironment& environment = CurrentStartupEnvironment();
    return FromSetting(environment.Settings.MaxBlock, environment.SettingsFileName);
}

BlockLimit BlockLimit::AllowingEmptySource() const
{
    // Works on a copy, so the limit it was called on still judges empty sources strictly.
    BlockLimit allowing = *this;
    allowing.emptySourceAllowed_ = true;
    return allowing;
}

bool BlockLimit::BlocksFromEmptySource(const ChangePlan& plan)
{
    return plan.BlocksFromEmptySource();
}

bool BlockLimit::Exceeded(const ChangePlan& plan) const
{
    // The empty-source rule sits outside OverLimit, so it trips even with kind Off, where
    // OverLimit returns false.
    return (!emptySourceAllowed_ && BlocksFromEmptySource(plan)) || OverLimit(plan);
}

bool BlockLimit::OverLimit(const ChangePlan& plan) const
{
    const qsizetype blocked = plan.Counts().NewlyBlocked;
    // Share is a percentage of Blockable. With nothing blockable it is 0, so a Share limit cannot
    // trip and neither can the default. For example, 15 blocked of 100 is 15 %, and 15 > 10 as
    // well, so the default trips, while 15 of 200 is 7.5 % and does not.
    const double share = plan.Blockable() > 0 ? 100.0 * double(blocked) / double(plan.Blockable()) : 0.0;
    switch (kind_) {
    case Kind::Off:
        return false;
    case Kind::Count:
        return double(blocked) > value_;
    case Kind::Share:
        return share > value_;
    case Kind::Default:
        break;
    }
    // Only Kind::Default reaches here, and it needs both conditions.
    return share > DefaultShare && blocked > DefaultCount;
}

QString BlockLimit::Describe() const
{
    switch (kind_) {
    case Kind::Off:
        return QStringLiteral("no limit");
    case Kind::Count:
        return QStringLiteral("more than %1 accounts").arg(value_);
    case Kind::Share:
        return QStringLiteral("more than %1 % of them").arg(value_);
    case Kind::Default:
        break;
    }
    return QStringLiteral("more than %1 % of them and more than %2 accounts").arg(DefaultShare).arg(DefaultCount);
}

QString BlockGuardTexts::Question(const ChangePlan& plan, const BlockLimit& limit)
{
    // Lists at most ListedAccounts accounts as login|full name, then the rest as a count. With 23
    // newly blocked, 20 lines are listed and then "and 3 more".
    QString text =
        QStringLiteral(
            "This run would block %1 of the %2 accounts that the tools may update "
            "(the limit is %3):\n\n")
            .arg(plan.Counts().NewlyBlocked)
            .arg(plan.Blockable())
            .arg(LimitClause(plan, limit));
    const QList<BlockedAccount>& blocked = plan.NewlyBlocked();
    for (qsizetype i = 0; i < blocked.size() && i < ListedAccounts; ++i)
        text += blocked[i].Login + u'|' + blocked[i].FullName + u'\n';
    if (blocked.size() > ListedAccounts)
        text += QStringLiteral("and %1 more\n").arg(blocked.size() - ListedAccounts);
    // The closing sentence quotes StopAnswer's own text, so it matches the window's button.
    text += QStringLiteral("\nBlock them and run? \"%1\" changes nothing.").arg(StopAnswer());
    return text;
}

QString BlockGuardTexts::RunAnswer()
{
    return QStringLiteral("Block them and run");
}

QString BlockGuardTexts::StopAnswer()
{
    return QStringLiteral("Stop");
}

QString BlockGuardTexts::StoppedLine()
{
    return QStringLiteral("----- Stopped by the block guard: nothing was changed -----");
}

QString BlockGuardTexts::Refusal(const ChangePlan& plan, const BlockLimit& limit)
{
    // The empty-source remedy is chosen when the plan blocks from an empty source and the limit is
    // exceeded. Otherwise the text points at the configured limit.
    const bool emptySource = BlockLimit::BlocksFromEmptySource(plan) && limit.Exceeded(plan);
    const QString remedy =
        emptySource ? QStringLiteral("If the source is meant to be empty, run again with --allow-empty-source.")
                    : QStringLiteral("The limit is --max-block, or [SYNC] MaxBlock in velmora.ini.");
    return QStringLiteral(
               "The run would block %1 of the %2 accounts that the tools may update (the limit is %3). "
               "Nothing was changed. %4")
        .arg(plan.Counts().NewlyBlocked)
        .arg(plan.Blockable())
        .arg(LimitClause(plan, limit), remedy);
}
