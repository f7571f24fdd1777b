#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What a check before the first run learns of a user database without
// writing to it: which engine, the journal's layout, and whether a run may
// write. (Whether every table and column is there, the dry run learns: it
// checks them as every run does.)
struct UserDatabaseCheck {
    QString Engine;                    // "SQLite" or "PostgreSQL"
    QString DisplayName;               // the file, or the URI without its password
    std::optional<int> JournalLayout;  // nothing: no journal
    int KnownJournalLayout = 0;        // the layout this program writes
    QString JournalHint;               // how to add the journal; empty: it is there
    QString User;                      // who was asked about: the OS user, the database role
    // What this user may not do that a run does (empty: everything), e.g.
    // "write the folder /srv/velmora" or "DELETE on velmora_runs".
    QStringList Lacking;
    // False when a file this user may not write was not even opened (the
    // engine, the file and the user are then all there is).
    bool Opened = false;
};

// Opens the database named by the DataBase text, looks, and closes it.
// Raises VelmoraError when it names no database or cannot be opened; never
// begins a write.
UserDatabaseCheck CheckUserDatabase(const QString& dataBase);
