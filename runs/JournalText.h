#pragma once

#include "RunJournal.h"

#include <QString>

#include <optional>
#include <vector>

// How the journal's runs and changes read wherever they are shown: the
// command's history and the windows' History window say them alike.

// A text of the journal as a line shows it: a value is the source's or a
// person's, and a line end in it would print lines the journal does not
// hold. Control characters, line and paragraph separators and direction
// overrides are shown as escapes, and so is the backslash, so an escape
// always means the character it names.
QString JournalEscaped(const QString& value);
// "directory GROUP (SERVER)" or "workbook PATH".
QString JournalSourceText(const JournalSource& source);
// "created 1, updated 2, ...".
QString JournalCountsText(const RunCounts& counts);
// A value as the history shows it: NULL apart from an empty text, escaped,
// a quote inside it escaped so the value ends where its closing quote is.
QString JournalValueText(const QString& value);

// One column a change wrote: its value before (none: the account was
// created) and after.
struct ChangedColumn {
    AccountColumn Column = AccountColumn::AccountState;
    std::optional<QString> Before;
    QString After;
};
// The columns the change made differ, in column order; for a created
// account, those it gave a value.
std::vector<ChangedColumn> ChangedColumns(const AccountChange& change);
// "COLUMN: BEFORE<arrow>AFTER" with the values as JournalValueText shows
// them, "-" before a created account.
QString ChangedColumnText(const ChangedColumn& changed, const QString& arrow);

// Whether the change's login or its person's name (before or after) holds
// `filter`, letter case ignored; an empty filter matches every change.
bool ChangeMatchesFilter(const AccountChange& change, const QString& filter);
