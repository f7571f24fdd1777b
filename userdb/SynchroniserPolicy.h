#pragma once

#include "SourceKind.h"

#include <QString>
#include <QtGlobal>

// The points in which the directory and the spreadsheet program write the
// user database differently; everything else is one code path.
struct SynchroniserPolicy {
    // Initial passwords are drawn below this bound.
    quint32 PasswordBound;
    // The run reports opening the database and blocking the accounts.
    bool ReportsDatabaseSteps;
    // account_state of an account: the record's own (the directory says
    // whether the person is enabled), or always ACTIVE.
    bool TakesRecordState;
    // The Description column is written on create and update.
    bool WritesDescription;
    // The kind of source, as journals and reports name it.
    SourceKind Kind;

    // The account_state a source record gives its account.
    QString AccountStateOf(const QString& recordState) const
    {
        return TakesRecordState && !recordState.isEmpty() ? recordState : QStringLiteral("ACTIVE");
    }

    static const SynchroniserPolicy Directory;
    static const SynchroniserPolicy Spreadsheet;
};

inline constexpr SynchroniserPolicy SynchroniserPolicy::Directory{100000000, true, true, true, SourceKind::Directory};
inline constexpr SynchroniserPolicy SynchroniserPolicy::Spreadsheet{1000000, false, false, false, SourceKind::Workbook};
