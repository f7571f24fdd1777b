/*
 * Turns velmora-sync's arguments into a SyncArguments. ParseSyncArguments settles the action from
 * the first word (help, version, history, undo, check or a source kind), CollectOptions checks
 * each remaining argument against the single Options table and the subcommand's scope bits, and
 * the Read functions turn the collected texts into typed settings. Any wrong, unknown, repeated,
 * misplaced or conflicting option raises UsageError at the first problem found, so a parse returns
 * a complete result or none.
 */
#include "SyncArguments.h"

#include "DirectorySettings.h"
#include "ExitStatus.h"
#include "PasswordSource.h"

#include <QHash>

#include <array>
#include <cmath>

namespace {

// Which subcommands take an option.
enum Scope { Directory = 1, Workbook = 2, Both = Directory | Workbook, History = 4, Undo = 8, Check = 16 };

// Every option, the index of its line in the one table below: a name typed
// wrong no longer compiles.
enum class Option {
    Server,
    BaseDn,
    Login,
    PasswordFile,
    PasswordStdin,
    CaFile,
    Group,
    Nested,
    StartTls,
    Kerberos,
    MaxMembers,
    DirectoryKind,
    Input,
    Database,
    DryRun,
    MaxBlock,
    AllowEmptySource,
    Report,
    MetricsDirectory,
    Timeout,
    Quiet,
    Debug,
    NewSource,
    Run,
    Limit,
    Json,
    // Listed only to be refused with advice: its scope 0 matches no subcommand.
    Password,
    // Not an option: the number of rows, which sizes the Options table.
    Count
};

// takesValue: a value follows, after '=' or as the next argument; scope: the Scope bits of the
// subcommands that accept it, 0 for none.
struct OptionSpec {
    Option option;
    const char* name;
    bool takesValue;
    int scope;
};

// Row i must describe the option whose enum value is i, because Name indexes the table directly;
// the static_assert below checks it.
constexpr std::array<OptionSpec, std::size_t(Option::Count)> Options{{
    {Option::Server, "--server", true, Directory},
    {Option::BaseDn, "--base-dn", true, Directory},
    {Option::Login, "--login", true, Directory | History},
    {Option::PasswordFile, "--password-file", true, Directory},
    {Option::PasswordStdin, "--password-stdin", false, Directory},
    {Option::CaFile, "--ca-file", true, Directory},
    {Option::Group, "--group", true, Directory},
    {Option::Nested, "--nested", false, Directory},
    {Option::StartTls, "--starttls", false, Directory},
    {Option::Kerberos, "--kerberos", false, Directory},
    {Option::MaxMembers, "--max-members", true, Directory},
    {Option::DirectoryKind, "--directory-kind", true, Directory},
    {Option::Input, "--input", true, Workbook},
    {Option::Database, "--database", true, Both | History | Undo},
    {Option::DryRun, "--dry-run", false, Both | Undo},
    {Option::MaxBlock, "--max-block", true, Both | Undo},
    {Option::AllowEmptySource, "--allow-empty-source", false, Both},
    {Option::Report, "--report", true, Both | Undo},
    {Option::MetricsDirectory, "--metrics-directory", true, Both},
    {Option::Timeout, "--timeout", true, Both | History | Undo},
    {Option::Quiet, "--quiet", false, Both | Undo},
    {Option::Debug, "--debug", false, Both | History | Undo},
    {Option::NewSource, "--new-source", false, Both},
    {Option::Run, "--run", true, History | Undo},
    {Option::Limit, "--limit", true, History},
    {Option::Json, "--json", false, History | Check},
    {Option::Password, "--password", true, 0},
}};

// Evaluated during compilation, so a row moved or left out stops the build instead of printing the
// wrong option name.
constexpr bool TableFollowsEnum()
{
    for (std::size_t i = 0; i < Options.size(); ++i) {
        if (std::size_t(Options[i].option) != i)
            return false;
    }
    return true;
}
static_assert(TableFollowsEnum(), "each option's line sits at its enum's index");

QString Name(Option option)
{
    return QLatin1String(Options[std::size_t(option)].name);
}

const OptionSpec* FindOption(const QString& name)
{
    // An exact match over all 27 rows: no abbreviation is recognized, and --help or -h never reach
    // this search.
    for (const OptionSpec& option : Options) {
        if (name == QLatin1String(option.name))
            return &option;
    }
    return nullptr;
}

// Every option given; a flag maps to an empty text.
class GivenOptions {
public:
    bool contains(Option option) const { return values_.contains(option); }
    // An absent option reads as an empty text, as a flag does, so callers ask contains to tell
    // them apart.
    QString value(Option option) const { return values_.value(option); }
    void insert(Option option, const QString& value) { values_.insert(option, value); }

private:
    // Repeated --group values share one entry, separated by line feeds.
    QHash<Option, QString> values_;
};

GivenOptions CollectOptions(const QStringList& arguments, const QString& subcommand, int scope)
{
    GivenOptions given;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Only the first '=' splits: --base-dn=DC=example,DC=com gives the name --base-dn and the
        // value DC=example,DC=com.
        const qsizetype equals = argument.indexOf(u'=');
        // Only a word starting with -- and holding '=' after its first character is split;
        // anything else is looked up whole.
        const QString name = argument.startsWith(QStringLiteral("--")) && equals > 0 ? argument.left(equals) : argument;
        const OptionSpec* option = FindOption(name);
        // A word not starting with '-' is a stray argument, one that does is an unknown option;
        // either way the first such word ends the parse.
        if (!option && !name.startsWith(u'-'))
            throw UsageError(QStringLiteral("unexpected argument \"%1\"").arg(argument));
        if (!option)
            throw UsageError(QStringLiteral("unknown option %1").arg(name));
        // Tested before the scope, so --password gets the same advice under every subcommand.
        if (option->scope == 0) {
            throw UsageError(QStringLiteral("%1 is not accepted: the password never goes on the command line; "
                                            "use --password-file or --password-stdin")
                                 .arg(name));
        }
        // For example --input under directory fails: its Workbook bit is not in the Directory
        // scope.
        if (!(option->scope & scope))
            throw UsageError(QStringLiteral("%1 is not an option of %2").arg(name, subcommand));
        // Each --group adds a group; every other option is given once.
        if (given.contains(option->option) && option->option != Option::Group)
            throw UsageError(QStringLiteral("%1 is given more than once").arg(name));
        QString value;
        // The name is shorter than the word only when '=' was split off; --quiet=yes is refused,
        // while --report= gives an empty value that the Read functions refuse where it matters.
        if (name.size() < argument.size()) {
            if (!option->takesValue)
                throw UsageError(QStringLiteral("%1 takes no value").arg(name));
            value = argument.mid(equals + 1);
        } else if (option->takesValue) {
            // The next word is taken whatever it is: --login --dry-run sets the login to the text
            // --dry-run.
            if (i + 1 >= arguments.size())
                throw UsageError(QStringLiteral("%1 needs a value").arg(name));
            value = arguments[++i];
        }
        // Only --group reaches this a second time: --group A --group B stores A, a line feed, then
        // B.
        if (given.contains(option->option))
            value = given.value(option->option) + u'\n' + value;
        given.insert(option->option, value);
    }
    return given;
}

// Only absence counts as missing: --database= passes here with an empty value.
QString Required(const GivenOptions& given, Option option)
{
    if (!given.contains(option))
        throw UsageError(QStringLiteral("missing %1").arg(Name(option)));
    return given.value(option);
}

int TimeoutMs(const QString& text)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // Accepts fractions and caps at a day: 1.5 passes, 0 and 86401 do not.
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
        throw UsageError(QStringLiteral("--timeout takes seconds (more than 0, at most 86400), not \"%1\"").arg(text));
    // Seconds to milliseconds, rounded, at least 1: 0.0004 rounds to 0 and becomes 1; 86400 gives
    // 86400000, which fits an int.
    return std::max(1, int(std::lround(seconds * 1000)));
}

// Reads the options that runs, history and undo share; --database is required by each. An option
// outside the subcommand's scope was already refused if given, so under history --dry-run can only
// read as absent.
void ReadCommonOptions(const GivenOptions& given, SyncArguments& parsed)
{
    parsed.Database = Required(given, Option::Database);
    // A flag's presence is its whole value.
    parsed.DryRun = given.contains(Option::DryRun);
    parsed.Quiet = given.contains(Option::Quiet);
    parsed.Debug = given.contains(Option::Debug);
    parsed.AllowEmptySource = given.contains(Option::AllowEmptySource);
    parsed.ReportFile = given.value(Option::Report);
    // --report= would otherwise read as no report at all; it is refused instead.
    if (given.contains(Option::Report) && parsed.ReportFile.isEmpty())
        throw UsageError(QStringLiteral("--report needs a file name"));
    parsed.MetricsDirectory = given.value(Option::MetricsDirectory);
    if (given.contains(Option::MetricsDirectory) && parsed.MetricsDirectory.isEmpty())
        throw UsageError(QStringLiteral("--metrics-directory needs a folder"));
    if (given.contains(Option::MaxBlock)) {
        const QString text = given.value(Option::MaxBlock);
        // An empty result means BlockLimit::Parse refused the text; Limit stays unset when
        // --max-block is absent.
        parsed.Limit = BlockLimit::Parse(text);
        if (!parsed.Limit)
            throw UsageError(
                QStringLiteral("--max-block takes a count, a share such as 10% or off, not \"%1\"").arg(text));
    }
    // Without --timeout, TimeoutMs keeps whatever SyncArguments starts with.
    if (given.contains(Option::Timeout))
        parsed.TimeoutMs = TimeoutMs(given.value(Option::Timeout));
}

// Reads the directory settings that velmora.ini [AD] can also give; an absent option leaves an
// empty text, false or an unset value.
void ReadDirectorySettings(const GivenOptions& given, SyncArguments& parsed)
{
    parsed.CaFile = given.value(Option::CaFile);
    QStringList groups;
    // Without --group the stored text is empty and split yields one empty entry, which is not
    // refused and ends unused because Group stays empty; with --group any blank entry is refused.
    for (const QString& group : given.value(Option::Group).split(u'\n')) {
        if (given.contains(Option::Group) && group.trimmed().isEmpty())
            throw UsageError(QStringLiteral("--group needs the group's distinguished name"));
        // Each DN is trimmed, so --group ' CN=A,DC=x ' stores CN=A,DC=x.
        groups << group.trimmed();
    }
    parsed.Group = given.contains(Option::Group) ? JoinedGroupDns(groups) : QString();
    if (given.contains(Option::DirectoryKind)) {
        const QString text = given.value(Option::DirectoryKind);
        parsed.Kind = ParseDirectoryKind(text);
        // parsed.Kind stays unset when --directory-kind is absent, and the option is refused when
        // its text names no kind.
        if (!parsed.Kind)
            throw UsageError(
                QStringLiteral("--directory-kind takes auto, ad, openldap or 389ds, not \"%1\"").arg(text));
    }
    parsed.Nested = given.contains(Option::Nested);
    parsed.StartTls = given.contains(Option::StartTls);
    parsed.Kerberos = given.contains(Option::Kerberos);
    if (given.contains(Option::MaxMembers)) {
        const QString text = given.value(Option::MaxMembers);
        parsed.MaxMembers = DirectorySettings::ParseMemberLimit(text);
        if (!parsed.MaxMembers)
            throw UsageError(QStringLiteral("--max-members takes a count of at least 1 or off, not \"%1\"").arg(text));
    }
    if (parsed.StartTls && parsed.Server.trimmed().startsWith(QStringLiteral("ldaps:"), Qt::CaseInsensitive))
        throw UsageError(QStringLiteral("--starttls is for ldap:// servers; ldaps:// speaks TLS already"));
}

qint64 PositiveNumber(const GivenOptions& given, Option option)
{
    const QString text = given.value(option);
    bool ok = false;
    // Text that toLongLong cannot read, 0 and negative numbers are refused: 12abc, 0 and -3 all
    // fail.
    const qint64 number = text.toLongLong(&ok);
    if (!ok || number <= 0)
        throw UsageError(QStringLiteral("%1 takes a whole number above 0, not \"%2\"").arg(Name(option), text));
    return number;
}

void ReadJournalOptions(const GivenOptions& given, SyncArguments& parsed)
{
    if (given.contains(Option::Run))
        parsed.RunId = PositiveNumber(given, Option::Run);
    if (given.contains(Option::Limit))
        parsed.HistoryLimit = static_cast<int>(std::min<qint64>(PositiveNumber(given, Option::Limit), 1000000));
    parsed.Json = given.contains(Option::Json);
    // history --login: one person's story (the login as the runs match it).
    parsed.Login = given.value(Option::Login).trimmed();
    if (given.contains(Option::Login) && parsed.Login.isEmpty())
        throw UsageError(QStringLiteral("--login needs the account's login"));
    // One account's changes across runs and one run's changes are different listings, so both at
    // once are refused.
    if (!parsed.Login.isEmpty() && parsed.RunId)
        throw UsageError(QStringLiteral("--login and --run exclude each other"));
}

// Order matters: Server is read before ReadDirectorySettings, whose --starttls check looks at it.
void ReadDirectoryOptions(const GivenOptions& given, SyncArguments& parsed)
{
    parsed.Server = Required(given, Option::Server);
    parsed.BaseDN = Required(given, Option::BaseDn);
    ReadDirectorySettings(given, parsed);
    // With --kerberos on the command line any bind name or password source is refused, and Login,
    // the password fields and SimpleBindLacks are left as they were.
    if (parsed.Kerberos) {
        // The Kerberos bind reads no password and sends no bind name.
        for (const Option option : {Option::Login, Option::PasswordFile, Option::PasswordStdin}) {
            if (given.contains(option))
                throw UsageError(QStringLiteral("%1 is not used with --kerberos").arg(Name(option)));
        }
        return;
    }
    // An absent --login leaves Login empty; that is recorded below, not refused.
    parsed.Login = given.value(Option::Login);
    parsed.PasswordStdin = given.contains(Option::PasswordStdin);
    parsed.PasswordFile = given.value(Option::PasswordFile);
    const bool fromFile = given.contains(Option::PasswordFile);
    // --password-file= names no file and is refused.
    if (fromFile && parsed.PasswordFile.isEmpty())
        throw UsageError(QStringLiteral("--password-file needs a file name"));
    // Both password sources at once are refused; after this, a simple bind's missing pieces are
    // only recorded in SimpleBindLacks: no --login, or a login with no password option while
    // $CREDENTIALS_DIRECTORY is unset or empty.
    if (fromFile && parsed.PasswordStdin)
        throw UsageError(QStringLiteral("--password-file and --password-stdin exclude each other"));
    // velmora.ini may still choose Kerberos, which needs neither.
    if (!given.contains(Option::Login))
        parsed.SimpleBindLacks = QStringLiteral("missing --login");
    else if (!fromFile && !parsed.PasswordStdin && qEnvironmentVariableIsEmpty("CREDENTIALS_DIRECTORY"))
        parsed.SimpleBindLacks = QStringLiteral(
                                     "missing --password-file or --password-stdin (or systemd's "
                                     "credential $CREDENTIALS_DIRECTORY/%1, which LoadCredential= "
                                     "provides)")
                                     .arg(QLatin1String(CredentialName));
}

}  // namespace

QString TryHelpLine()
{
    return QStringLiteral("Try 'velmora-sync --help'.");
}

// Checks run in this order: no arguments, --help or -h anywhere, --version alone, history or undo,
// check, then a source kind; each path returns or raises.
SyncArguments ParseSyncArguments(const QStringList& arguments)
{
    SyncArguments parsed;
    if (arguments.isEmpty())
        throw UsageError(QStringLiteral("missing subcommand (directory or workbook)"));
    const QString& first = arguments.first();
    // Help wins wherever it is asked for, as in most commands.
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
        parsed.Action = SyncAction::Help;
        return parsed;
    }
    // --version with other words is not taken as a request for the version; it goes on to the
    // subcommand checks below.
    if (arguments.size() == 1 && first == QLatin1String("--version")) {
        parsed.Action = SyncAction::Version;
        return parsed;
    }
    const std::optional<SourceKind> kind = SourceKindNamed(first);
    // undo is recognized through SourceKindNamed, history by its word; these read journal options,
    // then the common ones, under their own scope bit.
    if (first == QLatin1String("history") || kind == SourceKind::Undo) {
        parsed.Action = first == QLatin1String("history") ? SyncAction::History : SyncAction::Undo;
        const int scope = parsed.Action == SyncAction::History ? History : Undo;
        const GivenOptions given = CollectOptions(arguments.mid(1), QStringLiteral("velmora-sync ") + first, scope);
        ReadJournalOptions(given, parsed);
        // ReadCommonOptions makes --database required for both.
        ReadCommonOptions(given, parsed);
        return parsed;
    }
    // check takes a run's subcommand and options, and --json.
    QStringList rest = arguments.mid(1);
    QString subcommand = first;
    if (first == QLatin1String("check")) {
        parsed.Action = SyncAction::Check;
        // check needs a second word; an option in its place, as in check --json, is refused here.
        if (rest.isEmpty() || rest.first().startsWith(u'-'))
            throw UsageError(QStringLiteral("missing what to check (directory or workbook)"));
        // The source word after check is taken out of rest, so only options remain for
        // CollectOptions.
        subcommand = rest.takeFirst();
    }
    const std::optional<SourceKind> source = SourceKindNamed(subcommand);
    // SourceKindNamed can name undo, which is no run's source: check undo ends in unknown
    // subcommand.
    if (source && source != SourceKind::Undo)
        parsed.Source = *source;
    else if (subcommand.startsWith(u'-'))
        throw UsageError(QStringLiteral("unknown option %1 before the subcommand").arg(subcommand));
    else
        throw UsageError(QStringLiteral("unknown subcommand \"%1\"").arg(subcommand));

    // check adds the Check bit, which lets --json through: check workbook has Workbook and Check,
    // while workbook alone refuses --json.
    const int scope = (parsed.Source == SourceKind::Directory ? Directory : Workbook)
                      | (parsed.Action == SyncAction::Check ? Check : 0);
    // The subcommand as typed names it in errors, e.g. velmora-sync check directory.
    const QString name = QStringLiteral("velmora-sync ") + (parsed.Action == SyncAction::Check ? "check " : "");
    const GivenOptions given = CollectOptions(rest, name + subcommand, scope);
    parsed.Json = given.contains(Option::Json);
    // Only a directory run reads the directory options; a workbook run needs --input alone besides
    // the common ones.
    if (parsed.Source == SourceKind::Directory)
        ReadDirectoryOptions(given, parsed);
    else
        parsed.Input = Required(given, Option::Input);
    ReadCommonOptions(given, parsed);
    parsed.NewSource = given.contains(Option::NewSource);
    // --report and --metrics-directory carry both run bits, so they pass the scope test under
    // check and are refused here by name.
    if (parsed.Action == SyncAction::Check) {
        for (const Option written : {Option::Report, Option::MetricsDirectory}) {
            if (given.contains(written))
                throw UsageError(QStringLiteral("check writes nothing: %1 is not an option of it").arg(Name(written)));
        }
    }
    return parsed;
}

// The help text followed by ExitStatusHelp; nothing ties it to the Options table, so an option
// added there needs its line here as well.
QString SyncUsageText()
{
    return QStringLiteral(
               "Usage:\n"
               "  velmora-sync directory --server SERVER --base-dn DN --login LOGIN\n"
               "                         (--password-file FILE | --password-stdin)\n"
               "                         --database DB [--ca-file FILE] [common options]\n"
               "  velmora-sync directory --server SERVER --base-dn DN --kerberos --database DB ...\n"
               "  velmora-sync workbook  --input FILE --database DB [common options]\n"
               "  velmora-sync history --database DB [--limit N] [--run ID | --login LOGIN] [--json]\n"
               "  velmora-sync check directory|workbook ... [--json]\n"
               "                       the run's options; every step of a run, one line each,\n"
               "                       writing nothing (exit 0: a run would go through, 1: a\n"
               "                       step failed, 3: a guard would stop it)\n"
               "  velmora-sync undo    --database DB [--run ID] [--dry-run] [--max-block N|P%|off]\n"
               "                       [--report FILE] [--quiet]\n"
               "  velmora-sync --version | --help\n"
               "\n"
               "Blocks every account the tools may update, then activates or creates one\n"
               "account per member of VelmoraUsers (directory) or person row (workbook).\n"
               "\n"
               "Directory options:\n"
               "  --server SERVER       host, host:port, ldap://host[:port] or ldaps://host[:port]\n"
               "  --base-dn DN          base DN of the domain, e.g. DC=example,DC=com\n"
               "  --login LOGIN         bind name, e.g. administrator@example.com\n"
               "  --password-file FILE  the first line of FILE is the password (owner-only mode)\n"
               "  --password-stdin      read the password as one line from standard input\n"
               "                        (neither: $CREDENTIALS_DIRECTORY/velmora-ldap-password)\n"
               "  --ca-file FILE        CA bundle for ldaps:// and --starttls (default: the\n"
               "                        system's; keep it where only root writes)\n"
               "  --group DN            the group whose members are taken (default\n"
               "                        CN=VelmoraUsers,CN=Users,<base DN>), e.g.\n"
               "                        CN=Messenger,OU=Groups,DC=example,DC=com; given\n"
               "                        again, the members of all the groups together\n"
               "  --nested              also members of groups inside the group, at any depth\n"
               "  --starttls            ldap:// with StartTLS before the bind; no clear text\n"
               "  --kerberos            SASL GSSAPI bind with the credential cache or the\n"
               "                        keytab in $KRB5_CLIENT_KTNAME; no login, no password;\n"
               "                        name the server by its host name\n"
               "  --max-members N|off   most entries one search may bring (default 2000000)\n"
               "  --directory-kind KIND auto (default: ask the server), ad, openldap or 389ds:\n"
               "                        the person rule, login, membership and locked rule\n"
               "  The last seven override velmora.ini [AD]: Group, Nested=yes, StartTLS=yes,\n"
               "  CAFile, Auth=kerberos, MaxMembers, DirectoryKind.\n"
               "Workbook options:\n"
               "  --input FILE          the staff-list workbook (.xlsx, .xls or .ods)\n"
               "Common options:\n"
               "  --database DB         SQLite file or postgresql:// URI of the user database\n"
               "  --dry-run             plan and show what a run would do; change nothing\n"
               "  --max-block N|P%|off  most accounts a run may newly block (default: velmora.ini\n"
               "                        [SYNC] MaxBlock); over it the run is refused\n"
               "  --allow-empty-source  let a source with nobody in it block accounts (within\n"
               "                        the limit); without it such a run is always refused\n"
               "  --report FILE         write a JSON summary of the run to FILE at its end\n"
               "  --metrics-directory DIR  after every run write DIR/velmora-sync-<source>.prom\n"
               "                        for the node exporter's textfile collector (default:\n"
               "                        velmora.ini [SYNC] MetricsDirectory; directory and\n"
               "                        workbook runs)\n"
               "  --timeout SECONDS     longest wait for the directory's network (default 60)\n"
               "  --quiet               print errors only\n"
               "  --debug               also print the Qt libraries' own messages (stderr)\n"
               "  --new-source          run although the source is of another kind, base DN or\n"
               "                        group than the last journaled run's (else refused, exit 3)\n"
               "History and undo (the user database's run journal):\n"
               "  --run ID              the run to show or to undo (undo's default: the newest\n"
               "                        run, refused when it is an undo; undoing an undo by\n"
               "                        its id redoes the run)\n"
               "  --limit N             runs history lists, newest first (default 20)\n"
               "  --login LOGIN         history: every change of that account, newest first,\n"
               "                        with why it was blocked (letter case ignored)\n"
               "  --json                history (and check) as JSON\n"
               "  --version             print the version and exit\n"
               "  --help                print this help and exit\n"
               "\n"
               "Output: the lines of the windows' panes on standard output, prefixed\n"
               "\"Processing: \" or \"New: \" (the lines of the changes once they are\n"
               "committed), then one \"Summary: \" line; errors on standard error, where a\n"
               "directory run also prints its search as an equivalent ldapsearch command.\n"
               "\n")
           + ExitStatusHelp();
}
