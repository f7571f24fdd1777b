/*
 * Carries out AccountSynchroniser's calls through a private Impl that owns the connection, the
 * prepared statements and two snapshots. readSnapshot_ is read once per BeginChanges; pass_ is a
 * copy of it that each StartPass restarts and the planning calls extend with the logins and
 * departments they decide to create. Planning (EnsureDepartment, UpsertAccount) changes only
 * pass_. Carrying out (BlockUpdatableAccounts, CreateDepartment, WriteAccount, SendSetWrites) goes
 * through RequireChanging, so it needs a BeginChanges not yet ended by Commit, Discard or Close,
 * and it sends nothing while dryRun_ is set. The public methods forward to Impl one to one.
 */
#include "AccountSynchroniser.h"

#include "DatabaseUri.h"

#include "UserDatabase.h"
#include "VelmoraError.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <map>

namespace {

// Blocks every row whose can_update is not "no" in any letter case. For a NULL can_update the
// comparison yields NULL rather than true, so such rows stay as they are.
const QString BlockAllSql =
    QStringLiteral("UPDATE users SET account_state = 'BLOCKED' WHERE lower(can_update) <> 'no'");

// Departments and the column names are quoted so that PostgreSQL keeps their letter case instead
// of folding them to lower case.
const QString InsertDepartmentSql = QStringLiteral("INSERT INTO \"Departments\" (\"Department\") VALUES (?)");
const QString InsertLoginSql = QStringLiteral("INSERT INTO login_pas (\"Login\", \"password\") VALUES (?, ?)");

// A login users holds, in rows the tools may all update.
bool HasOnlyUpdatableRows(const AccountSnapshot& snapshot, const QString& login)
{
    // A login with no users row gives false, so UpsertAccount creates it; a single row that
    // IsUpdatable refuses also gives false.
    const std::vector<qsizetype> rows = snapshot.RowsOf(login);
    const std::vector<SnapshotAccount>& accounts = snapshot.Accounts();
    return !rows.empty() && std::all_of(rows.cbegin(), rows.cend(), [&accounts](qsizetype row) {
        return AccountSnapshot::IsUpdatable(accounts[static_cast<std::size_t>(row)].CanUpdate);
    });
}

// Every table and column a run of this policy reads or writes.
struct RequiredTable {
    QString name;
    QStringList columns;
};

// The users columns are those this policy's created row writes, so a policy that writes more
// columns also requires them to exist.
std::vector<RequiredTable> RequiredTables(const SynchroniserPolicy& policy)
{
    return {{QStringLiteral("login_pas"), {QStringLiteral("Login"), QStringLiteral("password")}},
            {QStringLiteral("users"), AccountRow::Of(policy).CreatedColumns()},
            {QStringLiteral("Departments"), {QStringLiteral("Department")}}};
}

}  // namespace

class AccountSynchroniser::Impl {
public:
    explicit Impl(const SynchroniserPolicy& policy)
        : policy_(policy),
          row_(AccountRow::Of(policy)),
          blockAll_(BlockAllSql, QStringLiteral("block the updatable accounts")),
          insertDepartment_(InsertDepartmentSql, QStringLiteral("add a department")),
          insertLogin_(InsertLoginSql, QStringLiteral("create a login")),
          insertUser_(row_.InsertSql(), QStringLiteral("create an account"))
    {
    }

    ~Impl() { Close(); }

    bool Open(const QString& path);
    void BeginChanges(Access access);
    void StartPass(bool dryRun);
    void ExpectRecords(qsizetype count) { pass_.ReserveLogins(count); }
    void BlockUpdatableAccounts();
    QString MakeInitialPassword();
    bool EnsureDepartment(const QString& department);
    AccountWrite UpsertAccount(const RecUser& user);
    void CreateDepartment(const QString& department);
    void WriteAccount(const AccountWrite& write, const RecUser& user);
    void SendSetWrites(const AccountSetWrites& writes, const AccountSetWrites::FillRecord& fill,
                       const AccountSetWrites::Progress& progress)
    {
        // Checked even in a dry pass, so a dry run outside a transaction fails as the real one
        // would.
        RequireChanging("write the accounts");
        if (!dryRun_)
            writes.Send(db_, policy_, fill, progress);
    }
    QString AccountStateOf(const RecUser& user) const;
    void Commit();
    void Discard()
    {
        // changing_ is cleared first, so no writing call is accepted once the transaction has
        // ended.
        changing_ = false;
        db_.Rollback();
    }
    void Close();

    const SynchroniserPolicy policy_;
    // The row this policy's runs write.
    const AccountRow row_;
    SyncEvents* events_ = nullptr;
    // Starts as an empty snapshot and returns to one after Close, so Snapshot() always has an
    // object to return. BeginChanges replaces the pointer rather than the object, so plans holding
    // the old snapshot keep it.
    std::shared_ptr<const AccountSnapshot> readSnapshot_ = std::make_shared<const AccountSnapshot>();
    // Whether the open users table has Description, as statements find it.
    bool hasDescription_ = false;
    // Declared first so that it outlives the statements prepared on it.
    UserDatabase db_;

private:
    void RequireChanging(const char* operation) const;
    void CheckSchema();
    void Execute(UserDatabase::Statement& statement, const QStringList& values);
    UserDatabase::Statement& UpdateStatement(int spellings);

    UserDatabase::Statement blockAll_;
    UserDatabase::Statement insertDepartment_;
    UserDatabase::Statement insertLogin_;
    UserDatabase::Statement insertUser_;
    // One prepared update per number of spellings an account write names, created on first use by
    // UpdateStatement.
    std::map<int, std::unique_ptr<UserDatabase::Statement>> updates_;

    // The snapshot as this pass has changed it: a login or department the
    // pass created is found by the records after it.
    AccountSnapshot pass_;
    // True until StartPass(false): a pass sends statements only when asked to.
    bool dryRun_ = true;
    bool changing_ = false;
};

bool AccountSynchroniser::Impl::Open(const QString& path)
{
    // Ends any earlier connection and snapshot first, also when the path then names no database.
    Close();
    if (NamesNoDatabase(path))
        return false;
    // Events are told only after db_.Open returns; a failure raises from it before that point.
    db_.Open(path);
    if (events_)
        events_->DatabaseOpened();
    return true;
}

void AccountSynchroniser::Impl::BeginChanges(Access access)
{
    // Whatever came before ends here, also when the new transaction cannot
    // start: nothing may then be written outside a transaction.
    changing_ = false;
    if (!db_.IsOpen())
        throw VelmoraError(QStringLiteral("Cannot read the user database: it is not open."));
    // A transaction left over from an earlier BeginChanges is rolled back before the new one
    // starts.
    db_.Rollback();
    if (access == Access::Write)
        db_.BeginWrite();
    else
        db_.BeginReadOnly();
    // Any failure of the schema check or the read rolls the new transaction back and leaves
    // readSnapshot_ at its previous value, with changing_ still false.
    try {
        CheckSchema();
        auto snapshot = std::make_shared<AccountSnapshot>();
        snapshot->Read(db_, hasDescription_);
        readSnapshot_ = std::move(snapshot);
    } catch (...) {
        db_.Rollback();
        throw;
    }
    changing_ = true;
    // Every pass after BeginChanges starts dry; writing needs an explicit StartPass(false).
    StartPass(true);
}

void AccountSynchroniser::Impl::CheckSchema()
{
    // PostgreSQL column names are matched exactly and SQLite ones in any letter case. On SQLite a
    // column named LOGIN satisfies "Login"; on PostgreSQL it does not.
    const bool exactNames = db_.CurrentEngine() == UserDatabase::Engine::Postgresql;
    const Qt::CaseSensitivity sensitivity = exactNames ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const RequiredTable& table : RequiredTables(policy_)) {
        const QStringList columns = db_.TableColumns(table.name);
        // Read from the same column list that is checked, so TableRow and the snapshot read agree
        // with this table.
        if (table.name == QLatin1String("users"))
            hasDescription_ = AccountRow::TableHasDescription(columns, exactNames);
        // TableColumns returning nothing is taken to mean the table is absent.
        if (columns.isEmpty())
            throw VelmoraError::NothingChanged(
                QStringLiteral("The user database %1 has no table \"%2\"").arg(db_.DisplayName(), table.name));
        for (const QString& column : table.columns) {
            if (!columns.contains(column, sensitivity))
                throw VelmoraError::NothingChanged(
                    QStringLiteral("The table \"%1\" of the user database %2 has no column \"%3\"")
                        .arg(table.name, db_.DisplayName(), column));
        }
    }
}

void AccountSynchroniser::Impl::StartPass(bool dryRun)
{
    // Each pass restarts from the snapshot as read and drops what an earlier pass added. A dry
    // pass and the real pass after it therefore decide the same records the same way.
    pass_ = *readSnapshot_;
    dryRun_ = dryRun;
}

void AccountSynchroniser::Impl::RequireChanging(const char* operation) const
{
    if (!changing_ || !db_.IsOpen())
        throw VelmoraError(
            QStringLiteral("Cannot %1: the user database is not open for changes.").arg(QLatin1String(operation)));
}

void AccountSynchroniser::Impl::Execute(UserDatabase::Statement& statement, const QStringList& values)
{
    // In a dry pass the statement is skipped, but callers still tell their events; that is how a
    // dry run reports what it would do.
    if (!dryRun_)
        db_.Execute(statement, values);
}

void AccountSynchroniser::Impl::BlockUpdatableAccounts()
{
    RequireChanging("block the updatable accounts");
    Execute(blockAll_, {});
    if (events_)
        events_->AccountsBlocked();
}

QString AccountSynchroniser::Impl::MakeInitialPassword()
{
    // bounded gives a number from 0 up to one below PasswordBound, written in decimal without
    // leading zeros, so a password can have fewer digits than the bound.
    return QString::number(QRandomGenerator::system()->bounded(policy_.PasswordBound));
}

bool AccountSynchroniser::Impl::EnsureDepartment(const QString& department)
{
    RequireChanging("add a department");
    // Departments are compared case-folded: once "Sales" is noted, "SALES" returns false, so each
    // department is created once per pass.
    if (pass_.HasDepartment(department))
        return false;
    // Inside the run's transaction nobody else can add a department, so
    // the snapshot plus this one is what a reread would find.
    pass_.AddDepartment(department);
    return true;
}

void AccountSynchroniser::Impl::CreateDepartment(const QString& department)
{
    RequireChanging("add a department");
    Execute(insertDepartment_, {department});
    if (events_)
        events_->DepartmentCreated(department);
}

// Decides one of three writes. A login in login_pas means an update. A login found only in users,
// in rows that are all updatable, means adding the login and updating the account. Anything else
// means creating both rows.
AccountSynchroniser::AccountWrite AccountSynchroniser::Impl::UpsertAccount(const RecUser& user)
{
    RequireChanging("write an account");
    AccountWrite write;
    if (pass_.HasLogin(user.Login)) {
        // The record's own spelling joins the stored ones when it matches none of them exactly:
        // with "jsmith" stored, a record "JSmith" gives Spellings ["jsmith", "JSmith"].
        write.Spellings = pass_.Spellings(user.Login);
        if (!write.Spellings.contains(user.Login))
            write.Spellings << user.Login;
        return write;
    }
    if (HasOnlyUpdatableRows(pass_, user.Login)) {
        write.AddLogin = true;
        write.Spellings = pass_.Spellings(user.Login);
        // Noting the login in pass_ sends a later record with the same login down the first
        // branch, an update only.
        pass_.AddLoginRow(user.Login);
        return write;
    }
    write.Create = true;
    // A second record with the same login in this run updates this account.
    pass_.AddLogin(user.Login);
    return write;
}

QString AccountSynchroniser::Impl::AccountStateOf(const RecUser& user) const
{
    return policy_.AccountStateOf(user.AccountState);
}

void AccountSynchroniser::Impl::WriteAccount(const AccountWrite& write, const RecUser& user)
{
    RequireChanging("write an account");
    const QString state = AccountStateOf(user);
    if (write.AddLogin) {
        // The account is updated as any other; the new login is told as a
        // new account's is, for its initial password to be handed over.
        Execute(insertLogin_, {user.Login, user.Password});
        // The copy without AddLogin takes the update branch below, which sends the update and
        // tells AccountUpdated; AccountCreated is told after it.
        AccountWrite update = write;
        update.AddLogin = false;
        WriteAccount(update, user);
        if (events_)
            events_->AccountCreated(user, state);
        return;
    }
    QStringList binding;
    if (!write.Create) {
        // The spellings are appended after the written values, and the statement is chosen by how
        // many spellings were appended.
        row_.WrittenBinding(row_.RecordValues(user, policy_), binding);
        binding << write.Spellings;
        Execute(UpdateStatement(static_cast<int>(write.Spellings.size())), binding);
        if (events_)
            events_->AccountUpdated(user, AccountStateOf(user));
        return;
    }
    row_.CreatedBinding(user.Login, row_.CreatedValues(user, policy_), binding);
    // In each create, the login row goes in before the users row.
    Execute(insertLogin_, {user.Login, user.Password});
    Execute(insertUser_, binding);
    if (events_)
        events_->AccountCreated(user, AccountStateOf(user));
}

void AccountSynchroniser::Impl::Commit()
{
    // changing_ is cleared before the commit, so even when the commit fails no further write is
    // accepted.
    changing_ = false;
    db_.Commit();
}

void AccountSynchroniser::Impl::Close()
{
    changing_ = false;
    readSnapshot_ = std::make_shared<const AccountSnapshot>();
    pass_.Clear();
    db_.Close();
}

UserDatabase::Statement& AccountSynchroniser::Impl::UpdateStatement(int spellings)
{
    // operator[] inserts an empty pointer for a new count, which the next line fills; later calls
    // with that count reuse the prepared statement.
    auto& statement = updates_[spellings];
    if (!statement)
        statement = std::make_unique<UserDatabase::Statement>(row_.UpdateSql(spellings),
                                                              QStringLiteral("update an account"));
    return *statement;
}

AccountSynchroniser::AccountSynchroniser(const SynchroniserPolicy& policy)
    : impl_(std::make_unique<Impl>(policy))
{
}

AccountSynchroniser::~AccountSynchroniser() = default;

void AccountSynchroniser::SetServerTimeout(int milliseconds)
{
    impl_->db_.SetServerTimeout(milliseconds);
}

void AccountSynchroniser::SetEvents(SyncEvents* events)
{
    impl_->events_ = events;
}

bool AccountSynchroniser::NamesNoDatabase(const QString& path)
{
    // A server URI is never checked on disk. Any other text names a database only when it is an
    // existing regular file, so a directory or an empty text gives true.
    return !DatabaseUri::IsServerUri(path) && (path.isEmpty() || !QFileInfo(path).isFile());
}

bool AccountSynchroniser::OpenUserDatabase(const QString& path)
{
    return impl_->Open(path);
}

void AccountSynchroniser::BeginChanges(Access access)
{
    impl_->BeginChanges(access);
}

const AccountSnapshot& AccountSynchroniser::Snapshot() const
{
    return *impl_->readSnapshot_;
}

std::shared_ptr<const AccountSnapshot> AccountSynchroniser::SharedSnapshot() const
{
    return impl_->readSnapshot_;
}

void AccountSynchroniser::StartPass(bool dryRun)
{
    impl_->StartPass(dryRun);
}

void AccountSynchroniser::ExpectRecords(qsizetype count)
{
    impl_->ExpectRecords(count);
}

void AccountSynchroniser::BlockUpdatableAccounts()
{
    impl_->BlockUpdatableAccounts();
}

QString AccountSynchroniser::MakeInitialPassword()
{
    return impl_->MakeInitialPassword();
}

bool AccountSynchroniser::EnsureDepartment(const QString& department)
{
    return impl_->EnsureDepartment(department);
}

AccountSynchroniser::AccountWrite AccountSynchroniser::UpsertAccount(const RecUser& user)
{
    return impl_->UpsertAccount(user);
}

void AccountSynchroniser::CreateDepartment(const QString& department)
{
    impl_->CreateDepartment(department);
}

void AccountSynchroniser::WriteAccount(const AccountWrite& write, const RecUser& user)
{
    impl_->WriteAccount(write, user);
}

bool AccountSynchroniser::WritesInSets() const
{
    // False while no database is open, whatever engine was used before.
    return impl_->db_.IsOpen() && impl_->db_.CurrentEngine() == UserDatabase::Engine::Postgresql;
}

void AccountSynchroniser::SendSetWrites(const AccountSetWrites& writes, const AccountSetWrites::FillRecord& fill,
                                        const AccountSetWrites::Progress& progress)
{
    impl_->SendSetWrites(writes, fill, progress);
}

QString AccountSynchroniser::AccountStateOf(const RecUser& user) const
{
    return impl_->AccountStateOf(user);
}

UserDatabase& AccountSynchroniser::Database()
{
    return impl_->db_;
}

void AccountSynchroniser::CommitChanges()
{
    impl_->Commit();
}

void AccountSynchroniser::DiscardChanges()
{
    impl_->Discard();
}

void AccountSynchroniser::CloseUserDatabase()
{
    impl_->Close();
}

QString AccountSynchroniser::DatabaseDisplayName() const
{
    return impl_->db_.DisplayName();
}

AccountRow AccountSynchroniser::TableRow() const
{
    // Built from hasDescription_ as the last schema check found it.
    return AccountRow(impl_->hasDescription_);
}

const SynchroniserPolicy& AccountSynchroniser::Policy() const
{
    return impl_->policy_;
}
