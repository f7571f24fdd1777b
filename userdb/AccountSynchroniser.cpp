#include "AccountSynchroniser.h"

#include "UserDatabase.h"
#include "VelmoraError.h"

#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QtDebug>

#include <map>

namespace {

const QString NotFoundDataBaseMessage = QStringLiteral("Not found DataBase. Please select DataBase.");
const QString DataBaseLoadOkLine = QStringLiteral("----- DataBase load OK -----");
const QString SetAccountStateOkLine = QStringLiteral("----- SET account_state OK -----");
const QString DepartmentLineFrame = QStringLiteral("-----");

constexpr quint32 DirectoryPasswordBound = 100000000;
constexpr quint32 SpreadsheetPasswordBound = 1000000;

// can_update holds the ASCII words "yes"/"no" in any letter case. lower()
// folds exactly those on both engines (SQLite folds only ASCII, PostgreSQL
// by locale, and no other letter lowers to y, e, s, n or o), and NULL
// satisfies neither condition.
const QString BlockAllSql =
    QStringLiteral("UPDATE users SET account_state = 'BLOCKED' WHERE lower(can_update) <> 'no'");

const QString InsertDepartmentSql = QStringLiteral("INSERT INTO \"Departments\" (\"Department\") VALUES (?)");
const QString InsertLoginSql = QStringLiteral("INSERT INTO login_pas (\"Login\", \"password\") VALUES (?, ?)");
const QString InsertDirectoryUserSql = QStringLiteral(
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Department\", \"Telephone\", "
    "\"Email\", \"JobTitle\", \"Birth\", can_update, \"Description\") "
    "VALUES ('ACTIVE', ?, 'OFFLINE', ?, ?, ?, ?, ?, ?, 'yes', ?)");
const QString InsertSpreadsheetUserSql = QStringLiteral(
    "INSERT INTO users (account_state, \"Login\", state, \"FullName\", \"Department\", \"Telephone\", "
    "\"Email\", \"JobTitle\", \"Birth\", can_update) "
    "VALUES ('ACTIVE', ?, 'OFFLINE', ?, ?, ?, ?, ?, ?, 'yes')");

// The update names the stored spellings of the login (an index lookup)
// rather than comparing without case in SQL, which no plain index serves.
QString UpdateUserSql(SynchroniserVariant variant, int spellings)
{
    QString placeholders = QStringLiteral("?");
    for (int i = 1; i < spellings; ++i)
        placeholders += QStringLiteral(", ?");
    const QString loginCondition = spellings == 1 ? QStringLiteral("\"Login\" = ?")
                                                  : QStringLiteral("\"Login\" IN (%1)").arg(placeholders);
    if (variant == SynchroniserVariant::Directory)
        return QStringLiteral("UPDATE users SET account_state = ?, \"FullName\" = ?, \"Department\" = ?, "
                              "\"Telephone\" = ?, \"Email\" = ?, \"JobTitle\" = ?, \"Birth\" = ?, "
                              "\"Description\" = ? WHERE lower(can_update) = 'yes' AND %1")
            .arg(loginCondition);
    return QStringLiteral("UPDATE users SET account_state = 'ACTIVE', \"FullName\" = ?, \"Department\" = ?, "
                          "\"Telephone\" = ?, \"Email\" = ?, \"JobTitle\" = ?, \"Birth\" = ? "
                          "WHERE lower(can_update) = 'yes' AND %1")
        .arg(loginCondition);
}

// Logins and department names are compared without regard to letter case,
// for every script (full Unicode case folding, not only ASCII).
QString CaseKey(const QString& text)
{
    return text.toCaseFolded();
}

}  // namespace

class AccountSynchroniser::Impl {
public:
    Impl(SynchroniserVariant variant, LogPane& memo1, LogPane& memo2, MessageNotifier& messages)
        : variant_(variant), memo1_(memo1), memo2_(memo2), messages_(messages),
          blockAll_(BlockAllSql, QStringLiteral("block the updatable accounts")),
          insertDepartment_(InsertDepartmentSql, QStringLiteral("add a department")),
          insertLogin_(InsertLoginSql, QStringLiteral("create a login")),
          insertUser_(variant == SynchroniserVariant::Directory ? InsertDirectoryUserSql : InsertSpreadsheetUserSql,
                      QStringLiteral("create an account"))
    {
    }

    ~Impl()
    {
        // The statements go before the connection they were prepared on.
        try {
            Close();
        } catch (const VelmoraError& error) {
            qWarning("%s", qPrintable(error.Message()));
        }
    }

    bool OpenUserDatabase(const QString& path);
    void BlockUpdatableAccounts();
    QString MakeInitialPassword();
    void EnsureDepartment(const QString& department);
    void UpsertAccount(const RecUser& user);
    void Close();
    void Commit() { db_.Commit(); }

    SynchroniserVariant variant_;

private:
    void RequireOpen(const char* operation) const;
    void ReadDepartments();
    UserDatabase::Statement& UpdateStatement(int spellings);

    LogPane& memo1_;
    LogPane& memo2_;
    MessageNotifier& messages_;
    // Declared first so that it outlives the statements prepared on it.
    UserDatabase db_;
    UserDatabase::Statement blockAll_;
    UserDatabase::Statement insertDepartment_;
    UserDatabase::Statement insertLogin_;
    UserDatabase::Statement insertUser_;
    std::map<int, std::unique_ptr<UserDatabase::Statement>> updates_;

    // Snapshots read at open, keyed by CaseKey. Logins come from login_pas
    // (whether a login exists); the users spellings let the update match
    // the stored login exactly; departments are read again after each
    // department this synchroniser adds.
    QSet<QString> logins_;
    QHash<QString, QStringList> userSpellings_;
    QSet<QString> departments_;
};

bool AccountSynchroniser::Impl::OpenUserDatabase(const QString& path)
{
    Close();
    if (!UserDatabase::IsServerUri(path) && (path.isEmpty() || !QFileInfo(path).isFile())) {
        messages_.ShowMessage(NotFoundDataBaseMessage);
        return false;
    }
    db_.Open(path);
    try {
        for (const QString& login : db_.ReadColumn(QStringLiteral("login_pas"), QStringLiteral("Login")))
            logins_.insert(CaseKey(login));
        for (const QString& login : db_.ReadColumn(QStringLiteral("users"), QStringLiteral("Login"))) {
            QStringList& spellings = userSpellings_[CaseKey(login)];
            if (!spellings.contains(login))
                spellings << login;
        }
        ReadDepartments();
    } catch (...) {
        Close();
        throw;
    }
    if (variant_ == SynchroniserVariant::Directory)
        memo1_.AppendLine(DataBaseLoadOkLine);
    return true;
}

void AccountSynchroniser::Impl::BlockUpdatableAccounts()
{
    RequireOpen("block the updatable accounts");
    db_.Execute(blockAll_, {});
    if (variant_ == SynchroniserVariant::Directory)
        memo1_.AppendLine(SetAccountStateOkLine);
    // The system's random source needs no reseeding per run.
}

QString AccountSynchroniser::Impl::MakeInitialPassword()
{
    const quint32 bound =
        variant_ == SynchroniserVariant::Directory ? DirectoryPasswordBound : SpreadsheetPasswordBound;
    return QString::number(QRandomGenerator::system()->bounded(bound));
}

void AccountSynchroniser::Impl::EnsureDepartment(const QString& department)
{
    RequireOpen("add a department");
    if (departments_.contains(CaseKey(department)))
        return;
    db_.Execute(insertDepartment_, {department});
    // The line goes out with the row it reports, even if the reread fails.
    memo2_.AppendLine(DepartmentLineFrame + department + DepartmentLineFrame);
    ReadDepartments();
}

void AccountSynchroniser::Impl::UpsertAccount(const RecUser& user)
{
    RequireOpen("write an account");
    const QString key = CaseKey(user.Login);
    if (logins_.contains(key)) {
        QStringList spellings = userSpellings_.value(key);
        // Also the record's own spelling: a row another program added since
        // the snapshot under exactly this login is still found.
        if (!spellings.contains(user.Login))
            spellings << user.Login;
        QStringList values;
        if (variant_ == SynchroniserVariant::Directory)
            values << user.AccountState;
        values << user.FullName << user.Department << user.Telephone << user.Email << user.JobTitle << user.Birth;
        if (variant_ == SynchroniserVariant::Directory)
            values << user.Description;
        values << spellings;
        db_.Execute(UpdateStatement(static_cast<int>(spellings.size())), values);
        memo1_.AppendLine(user.Department + u'|' + user.FullName);
        return;
    }

    QStringList values{user.Login, user.FullName, user.Department, user.Telephone,
                       user.Email, user.JobTitle, user.Birth};
    if (variant_ == SynchroniserVariant::Directory)
        values << user.Description;
    // Login and account are made together: a failure never leaves a login
    // without its account.
    db_.BeginUnit();
    db_.Execute(insertLogin_, {user.Login, user.Password});
    db_.Execute(insertUser_, values);
    db_.EndUnit();
    // A second record with the same login in this run updates this account.
    logins_.insert(key);
    userSpellings_[key] << user.Login;
    memo2_.AppendLine(user.FullName + u'|' + user.Department + u'|' + user.Login);
}

void AccountSynchroniser::Impl::Close()
{
    logins_.clear();
    userSpellings_.clear();
    departments_.clear();
    db_.Close();
}

void AccountSynchroniser::Impl::RequireOpen(const char* operation) const
{
    if (!db_.IsOpen())
        throw VelmoraError(QStringLiteral("Cannot %1: the user database is not open.").arg(QLatin1String(operation)));
}

void AccountSynchroniser::Impl::ReadDepartments()
{
    QSet<QString> departments;
    for (const QString& department : db_.ReadColumn(QStringLiteral("Departments"), QStringLiteral("Department")))
        departments.insert(CaseKey(department));
    departments_ = std::move(departments);
}

UserDatabase::Statement& AccountSynchroniser::Impl::UpdateStatement(int spellings)
{
    auto& statement = updates_[spellings];
    if (!statement)
        statement = std::make_unique<UserDatabase::Statement>(UpdateUserSql(variant_, spellings),
                                                              QStringLiteral("update an account"));
    return *statement;
}

AccountSynchroniser::AccountSynchroniser(SynchroniserVariant variant, LogPane& memo1, LogPane& memo2,
                                         MessageNotifier& messages)
    : impl_(std::make_unique<Impl>(variant, memo1, memo2, messages))
{
}

AccountSynchroniser::~AccountSynchroniser() = default;

bool AccountSynchroniser::OpenUserDatabase(const QString& path)
{
    return impl_->OpenUserDatabase(path);
}

void AccountSynchroniser::BlockUpdatableAccounts()
{
    impl_->BlockUpdatableAccounts();
}

QString AccountSynchroniser::MakeInitialPassword()
{
    return impl_->MakeInitialPassword();
}

void AccountSynchroniser::EnsureDepartment(const QString& department)
{
    impl_->EnsureDepartment(department);
}

void AccountSynchroniser::UpsertAccount(const RecUser& user)
{
    impl_->UpsertAccount(user);
}

void AccountSynchroniser::CommitPendingChanges()
{
    impl_->Commit();
}

void AccountSynchroniser::CloseUserDatabase()
{
    impl_->Close();
}

SynchroniserVariant AccountSynchroniser::Variant() const
{
    return impl_->variant_;
}
