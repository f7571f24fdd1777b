#pragma once

#include <QString>
#include <QStringView>

#include <optional>

class ChangePlan;

// How many accounts one run may newly block before someone must confirm
// it. A source emptied by mistake, a wrong worksheet or a base DN of the
// wrong domain would otherwise block everybody the tools may update.
//
// Written as a count ("25"), a share of the accounts the tools may update
// ("10%") or "off". The default asks when a run would newly block more than
// 10 % of those accounts and more than 10 of them. Whatever the limit, even
// off, a source with nobody in it that would block anyone trips the guard:
// an emptied group or a blank first sheet is far likelier a mistake than a
// wish to block everybody (a starter may allow it explicitly).
class BlockLimit {
public:
    static BlockLimit Default();
    static BlockLimit Off();
    // Nothing when the text is none of the three forms.
    static std::optional<BlockLimit> Parse(QStringView text);
    // The MaxBlock setting of the shared settings file: empty is the
    // default; anything malformed raises VelmoraError naming the file.
    static BlockLimit FromSetting(const QString& text, const QString& settingsFileName);
    // The setting of this process's start-up environment.
    static BlockLimit Configured();

    // The same limit, but a source with nobody in it is judged by the
    // limit alone (velmora-sync --allow-empty-source).
    BlockLimit AllowingEmptySource() const;

    bool Exceeded(const ChangePlan& plan) const;
    // The plan would block someone although its source holds nobody.
    static bool BlocksFromEmptySource(const ChangePlan& plan);
    // The limit in words, e.g. "more than 25 accounts".
    QString Describe() const;

private:
    enum class Kind { Default, Count, Share, Off };
    BlockLimit(Kind kind, double value)
        : kind_(kind),
          value_(value)
    {
    }
    bool OverLimit(const ChangePlan& plan) const;

    Kind kind_;
    double value_;
    bool emptySourceAllowed_ = false;
};

// The question a window asks when a run passes the limit, its answers, and
// what the run writes or says when it stops there.
struct BlockGuardTexts {
    static QString Question(const ChangePlan& plan, const BlockLimit& limit);
    static QString RunAnswer();
    static QString StopAnswer();
    static QString StoppedLine();
    static QString Refusal(const ChangePlan& plan, const BlockLimit& limit);
};
