#include "DatabaseUri.h"

#include <QUrl>

#include <algorithm>
#include <array>

namespace {

// libpq's connection keys that hold no secret. Any other key (password,
// sslpassword, a misspelling of either, a key of a newer libpq) is kept
// secret.
constexpr std::array ShownKeys{
    "application_name", "channel_binding",   "client_encoding",  "connect_timeout",
    "dbname",           "fallback_application_name",             "gssencmode",
    "gsslib",           "gssdelegation",     "host",             "hostaddr",
    "keepalives",       "keepalives_count",  "keepalives_idle",  "keepalives_interval",
    "krbsrvname",       "load_balance_hosts", "options",         "passfile",
    "port",             "replication",       "require_auth",     "requirepeer",
    "requiressl",       "service",           "ssl_max_protocol_version",
    "ssl_min_protocol_version",              "sslcert",          "sslcertmode",
    "sslcompression",   "sslcrl",            "sslcrldir",        "sslkey",
    "sslmode",          "sslrootcert",       "sslsni",           "target_session_attrs",
    "tcp_user_timeout", "user",
};

bool IsUriCharacter(QChar c)
{
    if (c.unicode() >= 0x80)
        return true;  // an IRI's letters, as Qt takes them
    if (c.isLetterOrNumber())
        return true;
    return QStringView(u"-._~:/?#[]@!$&'()*+,;=%").contains(c);
}

bool IsHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

DatabaseUri::DatabaseUri(const QString& text)
    : text_(text)
{
    server_ = IsServerUri(text);
    if (server_)
        Parse();
}

bool DatabaseUri::IsServerUri(const QString& text)
{
    return text.startsWith(QStringLiteral("postgresql://"), Qt::CaseInsensitive)
           || text.startsWith(QStringLiteral("postgres://"), Qt::CaseInsensitive);
}

bool DatabaseUri::IsShownKey(const QString& key)
{
    return std::any_of(ShownKeys.begin(), ShownKeys.end(),
                       [&key](const char* shown) { return key == QLatin1String(shown); });
}

QString DatabaseUri::SecretMask()
{
    return QStringLiteral("****");
}

void DatabaseUri::Parse()
{
    authorityStart_ = text_.indexOf(QLatin1String("://")) + 3;
    const qsizetype fragment = text_.indexOf(u'#', authorityStart_);
    const qsizetype end = fragment < 0 ? text_.size() : fragment;
    qsizetype authorityEnd = authorityStart_;
    while (authorityEnd < end && text_[authorityEnd] != u'/' && text_[authorityEnd] != u'?')
        ++authorityEnd;
    const qsizetype question = text_.indexOf(u'?', authorityEnd);
    const qsizetype pathEnd = question >= 0 && question < end ? question : end;
    valid_ = true;
    ParseAuthority(authorityStart_, authorityEnd);
    if (authorityEnd < pathEnd)
        path_ = {authorityEnd, pathEnd - authorityEnd};
    if (pathEnd < end)
        ParseQuery(pathEnd + 1, end);
    CheckCharacters();
}

void DatabaseUri::ParseAuthority(qsizetype start, qsizetype end)
{
    // The host follows the last '@'; the password, the first ':' before it.
    const qsizetype at = text_.lastIndexOf(u'@', end - 1);
    qsizetype hostStart = start;
    if (at >= start) {
        userInfoEnd_ = at;
        hostStart = at + 1;
        const qsizetype colon = text_.indexOf(u':', start);
        if (colon >= 0 && colon < at) {
            user_ = {start, colon - start};
            password_ = {colon + 1, at - colon - 1};
            if (password_.Length > 0)
                secretPlaces_.push_back({0, password_.Start, password_.Length});
        } else {
            user_ = {start, at - start};
        }
    }
    // The port follows the last ':' outside an IPv6 address's brackets.
    const qsizetype bracket = text_.lastIndexOf(u']', end - 1);
    qsizetype colon = text_.lastIndexOf(u':', end - 1);
    if (colon < hostStart || (bracket >= hostStart && colon < bracket))
        colon = -1;
    const qsizetype hostEnd = colon < 0 ? end : colon;
    host_ = {hostStart, hostEnd - hostStart};
    if (host_.Length > 1 && text_[hostStart] == u'[' && text_[hostEnd - 1] == u']')
        host_ = {hostStart + 1, host_.Length - 2};
    if (colon >= 0 && colon + 1 < end) {
        bool ok = false;
        port_ = QStringView(text_).mid(colon + 1, end - colon - 1).toInt(&ok);
        if (!ok || port_ < 0 || port_ > 65535 || !text_[colon + 1].isDigit()) {
            valid_ = false;
            port_ = -1;
        }
    }
}

void DatabaseUri::ParseQuery(qsizetype start, qsizetype end)
{
    queryStart_ = start;
    queryEnd_ = end;
    int place = 1;
    for (qsizetype itemStart = start; itemStart < end;) {
        qsizetype itemEnd = text_.indexOf(u'&', itemStart);
        if (itemEnd < 0 || itemEnd > end)
            itemEnd = end;
        Item item;
        const qsizetype equals = text_.indexOf(u'=', itemStart);
        item.KeyStart = itemStart;
        if (equals >= 0 && equals < itemEnd) {
            item.KeyLength = equals - itemStart;
            item.HasValue = true;
            item.ValueStart = equals + 1;
            item.ValueLength = itemEnd - equals - 1;
        } else {
            item.KeyLength = itemEnd - itemStart;
        }
        item.Key = QUrl::fromPercentEncoding(text_.mid(item.KeyStart, item.KeyLength).toUtf8());
        if (item.ValueLength > 0 && !IsShownKey(item.Key))
            secretPlaces_.push_back({place++, item.ValueStart, item.ValueLength});
        if (item.KeyLength > 0 || item.HasValue)
            items_.push_back(item);
        itemStart = itemEnd + 1;
    }
}

void DatabaseUri::CheckCharacters()
{
    for (qsizetype i = 0; i < text_.size(); ++i) {
        const QChar c = text_[i];
        if (!IsUriCharacter(c)
            || (c == u'%' && (i + 2 >= text_.size() || !IsHexDigit(text_[i + 1]) || !IsHexDigit(text_[i + 2])))) {
            valid_ = false;
            return;
        }
    }
}

QString DatabaseUri::Decoded(const Span& span) const
{
    if (span.Length <= 0)
        return {};
    return QUrl::fromPercentEncoding(text_.mid(span.Start, span.Length).toUtf8());
}

QString DatabaseUri::UserName() const
{
    return Decoded(user_);
}

QString DatabaseUri::Password() const
{
    return Decoded(password_);
}

QString DatabaseUri::Host() const
{
    return Decoded(host_);
}

QString DatabaseUri::DatabaseName() const
{
    QString name = Decoded(path_);
    if (name.startsWith(u'/'))
        name.remove(0, 1);
    return name;
}

QList<DatabaseUri::Setting> DatabaseUri::Settings() const
{
    QList<Setting> settings;
    for (const Item& item : items_)
        settings.append(
            {item.Key, QUrl::fromPercentEncoding(text_.mid(item.ValueStart, item.ValueLength).toUtf8())});
    return settings;
}

QStringList DatabaseUri::Secrets() const
{
    QStringList secrets;
    for (const SecretPlace& place : secretPlaces_) {
        const QString typed = text_.mid(place.Start, place.Length);
        secrets << typed << QUrl::fromPercentEncoding(typed.toUtf8());
    }
    secrets.removeDuplicates();
    return secrets;
}

QString DatabaseUri::Masked(const QString& mask) const
{
    QString masked = text_;
    for (auto place = secretPlaces_.rbegin(); place != secretPlaces_.rend(); ++place)
        masked.replace(place->Start, place->Length, mask);
    return masked;
}

QString DatabaseUri::Rebuilt(bool showSecretKeys) const
{
    const qsizetype beforeQuery = queryStart_ < 0 ? text_.size() : queryStart_ - 1;
    // The user part keeps its name and loses its password with its ':'.
    QString rebuilt = password_.Length >= 0
                          ? text_.left(password_.Start - 1) + text_.mid(userInfoEnd_, beforeQuery - userInfoEnd_)
                          : text_.left(beforeQuery);
    if (queryStart_ < 0)
        return rebuilt;
    QStringList items;
    for (const Item& item : items_) {
        if (item.ValueLength == 0 || IsShownKey(item.Key))
            items << text_.mid(item.KeyStart, item.KeyLength + (item.HasValue ? 1 + item.ValueLength : 0));
        else if (showSecretKeys)
            items << text_.mid(item.KeyStart, item.KeyLength) + u'=' + SecretMask();
    }
    if (!items.isEmpty())
        rebuilt += u'?' + items.join(u'&');
    return rebuilt + text_.mid(queryEnd_);
}

QString DatabaseUri::Shown() const
{
    if (!server_)
        return text_;
    if (!valid_) {
        // No telling where its parts end: drop the whole user part, where a
        // password would stand.
        if (userInfoEnd_ < 0)
            return text_;
        return text_.left(authorityStart_) + text_.mid(userInfoEnd_ + 1);
    }
    return Rebuilt(true);
}

QString DatabaseUri::WithoutSecrets() const
{
    if (!server_)
        return text_;
    return Rebuilt(false);
}

QString MaskSecrets(const QString& text, const QStringList& secrets)
{
    QString masked = text;
    for (const QString& secret : secrets) {
        if (!secret.isEmpty())
            masked.replace(secret, DatabaseUri::SecretMask());
    }
    return masked;
}
