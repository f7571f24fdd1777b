#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// The DataBase text taken apart once, for every part of the programs: a
// path to an SQLite file, or a PostgreSQL URI
// postgresql://user:password@host:port/dbname?key=value&... (also
// postgres://). The connection, the masked field, the settings file and
// every message take the password from here, so they cannot disagree about
// where it stands.
//
// A secret is the user part's password and the value of every setting after
// '?' whose key is not known to hold none (sslmode, connect_timeout, ...):
// a misspelled "pasword" is kept as secret as "password".
class DatabaseUri {
public:
    // Where one secret stands in the text: the user part's password is
    // place 0, the secret settings after '?' are places 1, 2, ... in order.
    struct SecretPlace {
        int Place = 0;
        qsizetype Start = 0;
        qsizetype Length = 0;
    };
    using Setting = std::pair<QString, QString>;

    explicit DatabaseUri(const QString& text);

    // True when text is a PostgreSQL URI rather than a file path.
    static bool IsServerUri(const QString& text);
    // True for a key whose value may be shown.
    static bool IsShownKey(const QString& key);
    // The text that stands for a secret in messages and reports.
    static QString SecretMask();

    const QString& Text() const { return text_; }
    bool IsServer() const { return server_; }
    // A server URI of the right form (RFC 3986 characters, a numeric port).
    bool IsValid() const { return valid_; }

    // The parts, percent-decoded; empty when absent; Port() -1 when absent.
    QString UserName() const;
    QString Password() const;
    QString Host() const;
    int Port() const { return port_; }
    QString DatabaseName() const;
    QList<Setting> Settings() const;

    const std::vector<SecretPlace>& SecretPlaces() const { return secretPlaces_; }
    // Every secret as typed and as decoded, for texts that must never show
    // them; none for a file path.
    QStringList Secrets() const;
    // The text with each secret replaced by mask.
    QString Masked(const QString& mask) const;
    // The text as messages and reports show it: no password in the user
    // part, and each secret setting by name with its value masked. A text
    // that is no valid URI loses its whole user part.
    QString Shown() const;
    // The text without its secrets, for the settings file: no password in
    // the user part, no secret setting.
    QString WithoutSecrets() const;

private:
    struct Item {
        qsizetype KeyStart = 0;
        qsizetype KeyLength = 0;
        qsizetype ValueStart = 0;
        qsizetype ValueLength = 0;
        bool HasValue = false;
        QString Key;  // decoded
    };
    struct Span {
        qsizetype Start = 0;
        qsizetype Length = -1;  // -1: absent
    };

    void Parse();
    void ParseAuthority(qsizetype start, qsizetype end);
    void ParseQuery(qsizetype start, qsizetype end);
    void CheckCharacters();
    QString Decoded(const Span& span) const;
    QString Rebuilt(bool showSecretKeys) const;

    QString text_;
    bool server_ = false;
    bool valid_ = false;
    Span user_;
    Span password_;
    Span host_;
    Span path_;
    int port_ = -1;
    qsizetype authorityStart_ = 0;
    qsizetype userInfoEnd_ = -1;  // the '@' ending the user part; -1: none
    std::vector<Item> items_;
    qsizetype queryStart_ = -1;  // after '?'; -1: no query
    qsizetype queryEnd_ = 0;
    std::vector<SecretPlace> secretPlaces_;
};

// text with every occurrence of each secret replaced by
// DatabaseUri::SecretMask(): a library may echo what it was given.
QString MaskSecrets(const QString& text, const QStringList& secrets);
