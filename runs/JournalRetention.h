#pragma once

#include <QString>

// How many days a user database's journal keeps a run: velmora.ini, section
// [SYNC], key JournalDays; 0 keeps every run.
inline constexpr int DefaultJournalDays = 400;

// Empty is the default; anything but a whole number from 0 raises
// VelmoraError naming the settings file.
int JournalDaysFromSetting(const QString& text, const QString& settingsFileName);
// The setting of this process's start-up environment.
int ConfiguredJournalDays();
