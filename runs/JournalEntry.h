#pragma once

#include "RunJournal.h"

#include <QDateTime>
#include <QString>

// A journal entry for a run that is about to commit: who ran it, where,
// when (ended: now), with which program (empty: this application's name).
JournalRun NewJournalRun(const QString& program, const QString& mode, const QDateTime& started);
