/*
 * Gathers, without writing anything, what a run needs to know about a user database: the engine,
 * the journal's layout or a hint for adding it, the user who was asked about, and which
 * permissions that user lacks. For a SQLite file it first checks with access() that the file and
 * its folder can be written. If either check fails it returns early, without opening the file.
 * Otherwise it opens the database and begins a read-only transaction. For PostgreSQL it then asks
 * has_table_privilege for each entry of the grant tables. The journal grants are asked only when
 * the journal is present, and the block-reason grants only when block reasons are present too. The
 * transaction is rolled back on both the normal and the exception path.
 */
#include "UserDatabaseCheck.h"

#include "AccountSynchroniser.h"
#include "DatabaseUri.h"
#include "RunJournal.h"
#include "UserDatabase.h"
#include "VelmoraError.h"

#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

namespace {

// Every table a run writes, with what it sends there; a run's journal entry
// and the pruning of old ones included.
struct TableGrant {
    const char* table;
    const char* privilege;
};
// Checked for every PostgreSQL database. Each entry becomes one has_table_privilege query. The
// quoted name keeps the capital letter, since PostgreSQL folds unquoted names to lower case.
constexpr TableGrant RunGrants[] = {
    {"users", "SELECT"},     {"users", "INSERT"},           {"users", "UPDATE"},           {"login_pas", "SELECT"},
    {"login_pas", "INSERT"}, {"\"Departments\"", "SELECT"}, {"\"Departments\"", "INSERT"},
};
// Asked only when the journal is present, so a database without a journal reports no lack from
// these entries.
constexpr TableGrant JournalGrants[] = {
    {"velmora_journal_layout", "SELECT"}, {"velmora_runs", "SELECT"},        {"velmora_runs", "INSERT"},
    {"velmora_runs", "UPDATE"},           {"velmora_runs", "DELETE"},        {"velmora_run_changes", "SELECT"},
    {"velmora_run_changes", "INSERT"},    {"velmora_run_changes", "DELETE"},
};

// Asked only when the journal is present and reports block reasons.
constexpr TableGrant BlockReasonGrants[] = {
    {"velmora_block_reasons", "SELECT"},
    {"velmora_block_reasons", "INSERT"},
    {"velmora_block_reasons", "DELETE"},
};

QString OperatingSystemUser()
{
    // getpwuid returns null when the id has no password-file entry; the numeric id is then shown
    // instead of a name.
    const passwd* entry = getpwuid(geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(geteuid());
}

// SQLite writes the file and, for its rollback journal, the folder.
QStringList SqliteLacking(const QString& path)
{
    const QFileInfo file(path);
    QStringList lacking;
    // R_OK | W_OK asks whether this process may read and write the file. A path that does not
    // exist also fails here and is reported as not writable.
    if (access(QFile::encodeName(file.absoluteFilePath()).constData(), R_OK | W_OK) != 0)
        lacking += QStringLiteral("write the file %1").arg(file.absoluteFilePath());
    // Creating and removing a file in a folder needs both write and search (X_OK) permission on
    // it.
    if (access(QFile::encodeName(file.absolutePath()).constData(), W_OK | X_OK) != 0)
        lacking += QStringLiteral("write the folder %1 (SQLite keeps its journal there)").arg(file.absolutePath());
    return lacking;
}

template <std::size_t N>
void AddPostgresqlLacking(UserDatabase& db, const TableGrant (&grants)[N], QStringList& lacking)
{
    // Each entry runs one query inside the caller's read-only transaction. The table and privilege
    // are bound as the two parameters.
    for (const TableGrant& grant : grants) {
        UserDatabase::Statement statement(QStringLiteral("SELECT has_table_privilege(?, ?)"),
                                          QStringLiteral("check the privileges"));
        const std::vector<UserDatabase::Row> rows =
            db.ExecuteExact(statement, {QString::fromLatin1(grant.table), QString::fromLatin1(grant.privilege)});
        // The boolean may come back as "true", "t" or "1" (compared in lower case, so "T" passes).
        // No row at all counts as not granted. Each miss adds a text such as "INSERT on users".
        const QString granted = rows.empty() ? QString() : rows.front().front().toLower();
        if (granted != QLatin1String("true") && granted != QLatin1String("t") && granted != QLatin1String("1"))
            lacking += QStringLiteral("%1 on %2").arg(QLatin1String(grant.privilege), QLatin1String(grant.table));
    }
}

}  // namespace

UserDatabaseCheck CheckUserDatabase(const QString& dataBase)
{
    // A text that names no database is refused before anything is opened.
    if (AccountSynchroniser::NamesNoDatabase(dataBase))
        throw VelmoraError::NothingChanged(QStringLiteral("The user database %1 is not there").arg(dataBase));
    UserDatabaseCheck check;
    // Set before the early return below, so a caller can always compare it with JournalLayout.
    check.KnownJournalLayout = RunJournal::Layout;
    if (!DatabaseUri::IsServerUri(dataBase)) {
        // Opened, a file this user may not write is only SQLite's "readonly
        // database": said first, it names what is missing.
        check.Engine = QStringLiteral("SQLite");
        check.DisplayName = dataBase;
        check.User = OperatingSystemUser();
        // When something is lacking, the check returns with Opened false, and Engine, DisplayName
        // and User filled. No journal information is gathered.
        check.Lacking = SqliteLacking(dataBase);
        if (!check.Lacking.isEmpty())
            return check;
    }
    UserDatabase db;
    // An exception from Open leaves the function before any transaction has begun.
    db.Open(dataBase);
    check.Opened = true;
    // The engine is taken from the opened connection rather than from the text, so the PostgreSQL
    // branch below follows what was actually opened.
    const bool server = db.CurrentEngine() == UserDatabase::Engine::Postgresql;
    check.Engine = server ? QStringLiteral("PostgreSQL") : QStringLiteral("SQLite");
    check.DisplayName = db.DisplayName();
    db.BeginReadOnly();
    try {
        RunJournal journal(db);
        const bool present = journal.Present();
        // Only a present journal has a layout. Otherwise JournalLayout stays empty and the hint
        // says how to add the journal.
        if (present)
            check.JournalLayout = journal.LayoutVersion();
        else
            check.JournalHint = journal.MissingText();
        if (server) {
            // With two arguments, has_table_privilege checks the current role, so current_user is
            // the role the listed lacks apply to.
            check.User =
                db.ReadRows(QStringLiteral("SELECT current_user"), QStringLiteral("read the role")).front().front();
            AddPostgresqlLacking(db, RunGrants, check.Lacking);
            if (present)
                AddPostgresqlLacking(db, JournalGrants, check.Lacking);
            if (present && journal.HasBlockReasons())
                AddPostgresqlLacking(db, BlockReasonGrants, check.Lacking);
        }
    } catch (...) {
        // Rolled back before the exception is passed on, so a failed query does not leave the read
        // transaction open.
        db.Rollback();
        throw;
    }
    db.Rollback();
    return check;
}
