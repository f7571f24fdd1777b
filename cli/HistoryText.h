#pragma once

#include "RunHistory.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// How history prints the journal, for every form of it (a run, a list, a
// person's story). Defined in HistoryCommand.cpp.
void Print(const QByteArray& text);
void PrintLine(const QString& line);
// "  LOGIN  KIND  column: before -> after; ..."
QString ChangeLine(const AccountChange& change);
QJsonObject RunJson(const JournalRun& run);
// One change as compact JSON.
QByteArray ChangeJson(const AccountChange& change);
