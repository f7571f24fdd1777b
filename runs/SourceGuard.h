#pragma once

#include "RunJournal.h"

#include <QString>

// Two sources feeding one user database block each other's people at every
// run. A run whose source is of another kind than the last journaled run's,
// or another directory group or base DN, is stopped until someone confirms
// it. Workbook names change with every export, and any controller of a
// domain serves the same group, so file names and servers do not count.
struct SourceGuard {
    static bool IsOtherSource(const JournalSource& last, const JournalSource& current);
    // A DN as compared here: letter case and spaces after commas ignored.
    static QString ComparableDn(const QString& dn);
    // The source in words, e.g. "the directory group CN=...,DC=example,DC=com".
    static QString Describe(const JournalSource& source);

    static QString Question(const JournalRun& last, const JournalSource& current);
    static QString RunAnswer();
    static QString StoppedLine();
    static QString Refusal(const JournalRun& last, const JournalSource& current);
};
