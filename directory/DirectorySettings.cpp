/*
 * Reads section [AD] of the settings file into DirectorySettings. FromSection matches each key of
 * the section, in any letter case, against a fixed table of keys. Each key's apply function parses
 * the text into one field and reports whether the text was valid. A blank value for a known key
 * keeps the default. An unknown key or a rejected value raises VelmoraError naming the file and
 * the key. The group helpers split a Group text into DNs at each unescaped ';' and join DNs back
 * into one text.
 */
#include "DirectorySettings.h"

#include "StartupEnvironment.h"
#include "VelmoraError.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

#include <functional>

namespace {

// DefaultGroupDn appends the base DN to this, so "DC=ex,DC=com" gives
// "CN=VelmoraUsers,CN=Users,DC=ex,DC=com".
const QString MembersGroupPrefix = QStringLiteral("CN=VelmoraUsers,CN=Users,");

QString NotCorrect(const QString& settingsFileName, const QString& key)
{
    return QStringLiteral("%1 not correct %2 parameter").arg(settingsFileName, key);
}

// One key of the section: its spelling in the file and how it sets the field.
struct Key {
    const char* name;
    // Returns false to reject the text. It may already have written the field, but FromSection
    // then throws, so the settings are never returned.
    std::function<bool(const QString&, DirectorySettings&)> apply;
};

// Leaves the field unchanged when the text is no switch word.
bool SetSwitch(const QString& text, bool& field)
{
    const std::optional<bool> value = DirectorySettings::ParseSwitch(text);
    if (value)
        field = *value;
    return value.has_value();
}

// A parenthesised filter whose parentheses balance, so that it stays one
// term of the filters it is put into; the server judges the rest.
bool IsFilter(const QByteArray& filter)
{
    // Both ends must be parentheses before depth is counted.
    if (!filter.startsWith('(') || !filter.endsWith(')'))
        return false;
    int depth = 0;
    for (qsizetype i = 0; i < filter.size(); ++i) {
        const char c = filter[i];
        // A backslash skips the character after it, so an escaped parenthesis never changes the
        // depth.
        if (c == '\\')
            ++i;
        else if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0 && i + 1 != filter.size())
            return false;
    }
    // An unclosed parenthesis leaves the depth above zero.
    return depth == 0;
}

const std::vector<Key>& Keys()
{
    // The table is built once, on the first call, and shared by every later call.
    static const std::vector<Key> keys{
        {"Group",
         [](const QString& text, DirectorySettings& s) {
             s.Group = text.trimmed();
             return !s.Group.isEmpty();
         }},
        {"Nested", [](const QString& text, DirectorySettings& s) { return SetSwitch(text, s.Nested); }},
        {"StartTLS", [](const QString& text, DirectorySettings& s) { return SetSwitch(text, s.StartTls); }},
        {"CAFile",
         [](const QString& text, DirectorySettings& s) {
             s.CaFile = text.trimmed();
             // Only an absolute path is accepted.
             return s.CaFile.startsWith(u'/');
         }},
        {"Auth",
         [](const QString& text, DirectorySettings& s) {
             const std::optional<DirectoryAuth> auth = DirectorySettings::ParseAuth(text);
             if (auth)
                 s.Auth = *auth;
             return auth.has_value();
         }},
        {"DirectoryKind",
         [](const QString& text, DirectorySettings& s) {
             const std::optional<DirectoryKind> kind = ParseDirectoryKind(text);
             if (kind)
                 s.Kind = *kind;
             return kind.has_value();
         }},
        {"People",
         [](const QString& text, DirectorySettings& s) {
             s.People = text.trimmed().toUtf8();
             return IsFilter(s.People);
         }},
        {"MemberOf", [](const QString& text, DirectorySettings& s) { return SetSwitch(text, s.MemberOf); }},
        {"MaxMembers",
         [](const QString& text, DirectorySettings& s) {
             const std::optional<qint64> limit = DirectorySettings::ParseMemberLimit(text);
             if (limit)
                 s.MaxMembers = *limit;
             return limit.has_value();
         }},
    };
    return keys;
}

}  // namespace

QString DefaultGroupDn(const QString& baseDN)
{
    return MembersGroupPrefix + baseDN;
}

QStringList GroupDns(const QString& group, const QString& baseDN)
{
    QStringList dns;
    QString dn;
    const auto take = [&dns, &dn] {
        if (!dn.trimmed().isEmpty())
            dns << dn.trimmed();
        dn.clear();
    };
    for (qsizetype i = 0; i < group.size(); ++i) {
        // The escaped pair is copied whole, so "\;" stays inside its DN. A trailing backslash is
        // kept as a plain character.
        if (group[i] == u'\\' && i + 1 < group.size()) {
            dn += group[i];
            dn += group[++i];
        } else if (group[i] == u';') {
            take();
        } else {
            dn += group[i];
        }
    }
    // Takes the last piece, which has no ';' after it. Blank pieces are dropped, so "a;;b;" gives
    // [a, b].
    take();
    // A text naming no DN falls back to the default group.
    if (dns.isEmpty())
        dns << DefaultGroupDn(baseDN);
    return dns;
}

QString JoinedGroupDns(const QStringList& dns)
{
    QStringList escaped;
    for (const QString& dn : dns) {
        QString text;
        for (qsizetype i = 0; i < dn.size(); ++i) {
            // An existing escape pair passes through unchanged. Only a bare ';' is escaped, so
            // GroupDns splits the result back into the same list.
            if (dn[i] == u'\\' && i + 1 < dn.size()) {
                text += dn[i];
                text += dn[++i];
            } else {
                text += dn[i] == u';' ? QStringLiteral("\\;") : QString(dn[i]);
            }
        }
        escaped << text;
    }
    return escaped.join(u';');
}

std::optional<bool> DirectorySettings::ParseSwitch(const QString& text)
{
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("yes") || word == QLatin1String("true") || word == QLatin1String("on")
        || word == QLatin1String("1"))
        return true;
    if (word == QLatin1String("no") || word == QLatin1String("false") || word == QLatin1String("off")
        || word == QLatin1String("0"))
        return false;
    return std::nullopt;
}

std::optional<qint64> DirectorySettings::ParseMemberLimit(const QString& text)
{
    const QString word = text.trimmed();
    // "off" gives 0, which MaxMembers takes as no limit.
    if (word.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return 0;
    // At most 12 digits keeps toLongLong far from overflow. "0" passes the pattern but fails the
    // check for at least 1, while "1500" gives 1500.
    static const QRegularExpression count(QStringLiteral("^[0-9]{1,12}$"));
    if (!count.match(word).hasMatch() || word.toLongLong() < 1)
        return std::nullopt;
    return word.toLongLong();
}

std::optional<DirectoryAuth> DirectorySettings::ParseAuth(const QString& text)
{
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("simple"))
        return DirectoryAuth::Simple;
    if (word == QLatin1String("kerberos"))
        return DirectoryAuth::Kerberos;
    return std::nullopt;
}

DirectorySettings DirectorySettings::FromSection(const QMap<QString, QString>& values,
                                                 const QString& settingsFileName)
{
    DirectorySettings settings;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const auto& keys = Keys();
        const auto key = std::find_if(keys.begin(), keys.end(), [&it](const Key& k) {
            return it.key().compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0;
        });
        // A blank value counts as blank only for a known key. An unknown key still throws, even
        // with an empty value.
        if (key != keys.end() && it.value().trimmed().isEmpty())
            continue;  // as a missing key: the default
        // The error names a known key in the table's spelling and an unknown key as the file wrote
        // it.
        if (key == keys.end() || !key->apply(it.value(), settings))
            throw VelmoraError(NotCorrect(settingsFileName, key == keys.end() ? it.key() : QLatin1String(key->name)));
    }
    return settings;
}

DirectorySettings DirectorySettings::Configured()
{
    const StartupEnvironment& environment = CurrentStartupEnvironment();
    // [AD] is parsed first, so a bad [AD] throws before [Attributes] is read. FromSection leaves
    // Attributes at its default until the next line sets it.
    DirectorySettings settings = FromSection(environment.Settings.Ad, environment.SettingsFileName);
    settings.Attributes = AttributeSettings::FromSection(environment.Settings.Attributes, environment.SettingsFileName);
    return settings;
}
