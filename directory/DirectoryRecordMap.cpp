/*
 * Turns directory attributes into RecUser fields. AttributeSettings::FromSection reads an
 * [Attributes] section into optional per-field overrides and an optional lock rule. The
 * DirectoryRecordMap constructor merges these over a kind's rules and builds an attribute list in
 * which each attribute carries the actions it drives. Fill is then called once per received
 * attribute, by index. Field actions copy the first value as UTF-8, fall-backs fill only empty
 * fields, and lock actions judge the value against the map's fixed now_ and mark the account
 * BLOCKED or ACTIVE.
 */
#include "DirectoryRecordMap.h"

#include "DirectoryUserRecords.h"
#include "ParseInteger.h"
#include "VelmoraError.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUtf8StringView>

#include <cstdint>
#include <limits>

namespace {

// This is bit 2 of userAccountControl; other bits set alongside it play no part.
constexpr std::int32_t AccountDisabledFlag = 2;
// FILETIME counts 100 ns from 1601-01-01; these many seconds lie before 1970.
constexpr qint64 FileTimeEpochOffset = 11644473600LL;
constexpr qint64 FileTimeTicksPerSecond = 10000000LL;
constexpr qint64 SecondsPerDay = 86400;
// ppolicy's mark of an account an administrator locked (not a timed lock-out).
constexpr QByteArrayView AdministratorLock("000001010000Z");

const QString Blocked = QStringLiteral("BLOCKED");
const QString Active = QStringLiteral("ACTIVE");

QString NotCorrect(const QString& settingsFileName, const QString& key)
{
    return QStringLiteral("%1 not correct %2 parameter").arg(settingsFileName, key);
}

struct FormName {
    const char* name;
    LockForm form;
};
// Only these four forms can be named in settings; AccountControl and AdminLock come only from a
// kind's own rules.
constexpr std::array<FormName, 4> LockedForms{{{"boolean", LockForm::Boolean},
                                              {"days", LockForm::Days},
                                              {"filetime", LockForm::FileTime},
                                              {"time", LockForm::GeneralizedTime}}};

std::optional<LockRule> ParseLockRule(const QString& text)
{
    // Accepts "none", which gives a rule with an empty attribute that the map reads as no lock
    // rule at all, or "attribute:form". For example, " nsAccountLock : Boolean " gives
    // {nsAccountLock, Boolean}. A missing colon, an invalid attribute name or an unknown form
    // gives nullopt.
    const QString value = text.trimmed();
    if (value.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return LockRule{};
    const qsizetype colon = value.indexOf(u':');
    if (colon < 0)
        return std::nullopt;
    const QByteArray attribute = value.left(colon).trimmed().toUtf8();
    const QString form = value.mid(colon + 1).trimmed().toLower();
    if (!AttributeSettings::IsAttributeName(attribute))
        return std::nullopt;
    for (const FormName& known : LockedForms) {
        if (form == QLatin1String(known.name))
            return LockRule{attribute, known.form};
    }
    return std::nullopt;
}

QString EntryName(QByteArrayView dn)
{
    return QString::fromUtf8(dn);
}

[[noreturn]] void ThrowUnreadable(QByteArrayView dn, QByteArrayView attribute, QByteArrayView value,
                                  const QString& what)
{
    throw VelmoraError(QStringLiteral("The directory entry \"%1\" has the %2 value \"%3\", which is not %4.")
                           .arg(EntryName(dn), QString::fromUtf8(attribute), QString::fromUtf8(value), what));
}

// A generalized time (RFC 4517) as seconds since 1970; nothing when unreadable.
std::optional<qint64> GeneralizedTimeSeconds(QByteArrayView value)
{
    // Year, month, day and hour are required; minutes and seconds are optional and read as 0 when
    // absent. A fraction is matched but ignored, and the static pattern is compiled only once.
    static const QRegularExpression form(
        QStringLiteral("^([0-9]{4})([0-9]{2})([0-9]{2})([0-9]{2})([0-9]{2})?([0-9]{2})?([.,][0-9]+)?(Z|[+-][0-9]{4})$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return std::nullopt;
    // QDate and QTime reject out-of-range parts such as month 13 or hour 25, so these give nullopt
    // instead of a wrapped time.
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    qint64 seconds = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    const QString zone = match.captured(8);
    if (zone != QLatin1String("Z")) {
        // The parts were read as UTC, and the offset is the local time's lead over UTC, so it is
        // subtracted: "+0130" takes off (1*60+30)*60 = 5400 seconds, and "-0500" adds 18000.
        const qint64 offset = (zone.mid(1, 2).toInt() * 60 + zone.mid(3, 2).toInt()) * 60;
        seconds += zone.startsWith(u'+') ? -offset : offset;
    }
    return seconds;
}

QString* RecordText(RecordField field, RecUser& user)
{
    switch (field) {
    case RecordField::Login:
        return &user.Login;
    case RecordField::FirstName:
        return &user.FirstName;
    case RecordField::LastName:
        return &user.LastName;
    case RecordField::FullName:
        return &user.FullName;
    case RecordField::Department:
        return &user.Department;
    case RecordField::JobTitle:
        return &user.JobTitle;
    case RecordField::Description:
        return &user.Description;
    case RecordField::Office:
        return &user.Office;
    case RecordField::Email:
        return &user.Email;
    case RecordField::Birth:
        return &user.Birth;
    // Both telephone fields write to user.Telephone, so the fall-back check for OtherTelephone
    // looks at Telephone.
    case RecordField::Telephone:
    case RecordField::OtherTelephone:
        break;
    }
    return &user.Telephone;
}

void SetLogin(QByteArrayView attribute, QByteArrayView dn, QByteArrayView value, RecUser& user)
{
    // Decoding would turn each bad byte into the same replacement
    // character, and two different logins into one account.
    if (!QUtf8StringView(value.data(), value.size()).isValidUtf8()) {
        throw VelmoraError::NothingChanged(QStringLiteral("The directory entry \"%1\" has a login "
                                                          "(%2) that is not valid UTF-8 text")
                                               .arg(EntryName(dn), QString::fromUtf8(attribute)));
    }
    AssignUtf8(user.Login, value);
}

void AddOtherTelephones(const std::vector<QByteArrayView>& values, RecUser& user)
{
    for (const QByteArrayView& value : values) {
        // Each value is appended after ", ": with Telephone "100" and values "200" and "300", the
        // result is "100, 200, 300".
        user.Telephone += QLatin1StringView(", ");
        AppendUtf8(user.Telephone, value);
    }
}

}  // namespace

bool AttributeSettings::IsAttributeName(QByteArrayView name)
{
    // A valid name is either a letter followed by letters, digits and hyphens, or a dotted number
    // such as 1.2.3; a lone number without a dot fails.
    static const QRegularExpression descriptor(QStringLiteral("^([A-Za-z][A-Za-z0-9-]*|[0-9]+(\\.[0-9]+)+)$"));
    return descriptor.match(QString::fromLatin1(name)).hasMatch();
}

AttributeSettings AttributeSettings::FromSection(const QMap<QString, QString>& values, const QString& settingsFileName)
{
    AttributeSettings settings;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString text = it.value().trimmed();
        // The Locked key is matched without regard to case. An empty value keeps the kind's lock
        // rules, and a value that does not parse stops the whole section with an error.
        if (it.key().compare(QLatin1String("Locked"), Qt::CaseInsensitive) == 0) {
            if (text.isEmpty())
                continue;
            settings.Locked = ParseLockRule(text);
            if (!settings.Locked)
                throw VelmoraError(NotCorrect(settingsFileName, QStringLiteral("Locked")));
            continue;
        }
        // This is a linear search over the field keys; a key that names no field is an error, not
        // ignored.
        int field = 0;
        while (field < RecordFieldCount
               && it.key().compare(RecordFieldKey(static_cast<RecordField>(field)), Qt::CaseInsensitive) != 0)
            ++field;
        if (field == RecordFieldCount)
            throw VelmoraError(NotCorrect(settingsFileName, it.key()));
        // Error text uses the canonical spelling, whatever letter case the settings file used.
        const QString key = RecordFieldKey(static_cast<RecordField>(field));
        // An empty value leaves the field unset, so the kind's own attributes stay in force.
        if (text.isEmpty())
            continue;
        if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
            // A person without a login cannot be an account.
            if (field == static_cast<int>(RecordField::Login))
                throw VelmoraError(NotCorrect(settingsFileName, key));
            // An empty name, unlike an unset field, tells the map to fill this field from no
            // attribute.
            settings.Fields[static_cast<std::size_t>(field)] = QByteArray();
            continue;
        }
        const QByteArray name = text.toUtf8();
        if (!IsAttributeName(name))
            throw VelmoraError(NotCorrect(settingsFileName, key));
        settings.Fields[static_cast<std::size_t>(field)] = name;
    }
    return settings;
}

DirectoryRecordMap::DirectoryRecordMap(const DirectoryKindRules& rules, const AttributeSettings& settings,
                                       qint64 nowSeconds)
    : now_(nowSeconds)
{
    // A setting replaces the kind's whole list for its field, fall-backs included: FullName=cn on
    // OpenLDAP drops displayName instead of putting cn first.
    std::array<QList<QByteArray>, RecordFieldCount> fields = rules.Fields;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (settings.Fields[f])
            fields[f] = settings.Fields[f]->isEmpty() ? QList<QByteArray>() : QList<QByteArray>{*settings.Fields[f]};
    }
    QList<LockRule> locked = rules.Locked;
    if (settings.Locked)
        locked = settings.Locked->Attribute.isEmpty() ? QList<LockRule>() : QList<LockRule>{*settings.Locked};
    // value(0) gives an empty array when no attribute fills the login.
    loginAttribute_ = fields[static_cast<std::size_t>(RecordField::Login)].value(0);

    // Active Directory's order of today's request: the first locked rule
    // after the full name, the others after the fields, fall-backs last.
    const auto addField = [&](RecordField field) {
        const QList<QByteArray>& names = fields[static_cast<std::size_t>(field)];
        if (!names.isEmpty())
            Add(names.front(), {field, false, std::nullopt});
    };
    // For Active Directory's rules this yields sAMAccountName, givenName, sn, displayName,
    // userAccountControl, department, title, description, physicalDeliveryOfficeName, mail,
    // wWWHomePage, telephoneNumber, otherTelephone, accountExpires, which is the order of
    // RequestedAttributeNames.
    for (const RecordField field : {RecordField::Login, RecordField::FirstName, RecordField::LastName,
                                    RecordField::FullName})
        addField(field);
    // Only index 0 is placed here; the i < 1 bound stops the loop after the first lock rule.
    for (qsizetype i = 0; i < locked.size() && i < 1; ++i)
        Add(locked[i].Attribute, {std::nullopt, false, locked[i].Form});
    for (int field = static_cast<int>(RecordField::Department); field < RecordFieldCount; ++field)
        addField(static_cast<RecordField>(field));
    for (qsizetype i = 1; i < locked.size(); ++i)
        Add(locked[i].Attribute, {std::nullopt, false, locked[i].Form});
    // Fall-backs go last, so every field's primary attribute gets an earlier index; an attribute
    // that already has an index only gains another action.
    for (int field = 0; field < RecordFieldCount; ++field) {
        const QList<QByteArray>& names = fields[static_cast<std::size_t>(field)];
        for (qsizetype i = 1; i < names.size(); ++i)
            Add(names[i], {static_cast<RecordField>(field), true, std::nullopt});
    }
}

const DirectoryRecordMap& DirectoryRecordMap::ActiveDirectory()
{
    // Only the expiry date needs the time: a process that runs for days
    // (the window) judges it by the time of each run's own map.
    static const DirectoryRecordMap map(RulesOf(DirectoryKind::Ad), AttributeSettings(),
                                        QDateTime::currentSecsSinceEpoch());
    return map;
}

void DirectoryRecordMap::Add(const QByteArray& attribute, const Action& action)
{
    // Adding a known attribute again appends to its action list, so one attribute can fill one
    // field and also act as a fall-back for another.
    int index = IndexOf(attribute);
    if (index < 0) {
        index = static_cast<int>(attributes_.size());
        attributes_ << attribute;
        actions_.emplace_back();
    }
    actions_[static_cast<std::size_t>(index)].push_back(action);
}

int DirectoryRecordMap::IndexOf(QByteArrayView name) const
{
    // Servers send the names as they were asked for: an exact match costs
    // a length compared for most, where the case-blind one compares letters.
    for (qsizetype i = 0; i < attributes_.size(); ++i) {
        if (name == attributes_[i])
            return static_cast<int>(i);
    }
    for (qsizetype i = 0; i < attributes_.size(); ++i) {
        if (name.compare(attributes_[i], Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

void DirectoryRecordMap::ApplyLock(LockForm form, QByteArrayView attribute, QByteArrayView dn, QByteArrayView value,
                                   RecUser& user) const
{
    bool locked = false;
    switch (form) {
    case LockForm::AccountControl: {
        std::int32_t flags = 0;
        if (!ParseInteger(value, flags))
            ThrowUnreadable(dn, attribute, value, QStringLiteral("an integer"));
        locked = (flags & AccountDisabledFlag) != 0;
        break;
    }
    case LockForm::FileTime: {
        qint64 ticks = 0;
        if (!ParseInteger(value, ticks))
            ThrowUnreadable(dn, attribute, value, QStringLiteral("an integer"));
        // 0 and the largest qint64 mean no expiry. Any other value becomes seconds since 1970:
        // 116444736000000000 ticks give 11644473600 - 11644473600 = 0, which lies before any
        // current now_ and so locks.
        locked = ticks > 0 && ticks != std::numeric_limits<qint64>::max()
                 && ticks / FileTimeTicksPerSecond - FileTimeEpochOffset < now_;
        break;
    }
    case LockForm::AdminLock:
        locked = value == AdministratorLock;
        break;
    case LockForm::Days: {
        qint64 days = 0;
        // The guard keeps days * SecondsPerDay from overflowing by reporting larger counts as
        // unreadable. For example, days 1 gives 86400, so the account locks once now_ reaches
        // 86400; 0 or a negative count never locks.
        if (!ParseInteger(value, days) || days > std::numeric_limits<qint64>::max() / SecondsPerDay)
            ThrowUnreadable(dn, attribute, value, QStringLiteral("a count of days"));
        // The account ends on the day the value names.
        locked = days > 0 && days * SecondsPerDay <= now_;
        break;
    }
    case LockForm::Boolean:
        // Any value other than TRUE in some letter case, FALSE and empty bytes included, counts as
        // not locked.
        locked = value.compare(QByteArrayView("TRUE"), Qt::CaseInsensitive) == 0;
        break;
    case LockForm::GeneralizedTime: {
        const std::optional<qint64> seconds = GeneralizedTimeSeconds(value);
        if (!seconds)
            ThrowUnreadable(dn, attribute, value, QStringLiteral("a generalized time"));
        // A time equal to now_ is not yet in the past, so it leaves the account active.
        locked = *seconds < now_;
        break;
    }
    }
    // Any rule that locks wins, whichever attribute the server sent first.
    if (locked)
        user.AccountState = Blocked;
    else if (user.AccountState.isEmpty())
        user.AccountState = Active;
}

void DirectoryRecordMap::Fill(int index, QByteArrayView dn, const std::vector<QByteArrayView>& values,
                              RecUser& user) const
{
    // An unknown attribute (index -1), an index past the table or an attribute with no values
    // changes nothing.
    if (values.empty() || index < 0 || static_cast<std::size_t>(index) >= actions_.size())
        return;
    const QByteArray& attribute = attributes_[index];
    for (const Action& action : actions_[static_cast<std::size_t>(index)]) {
        // Lock rules read only the first value; further values of the same attribute are not
        // examined.
        if (action.lock) {
            ApplyLock(*action.lock, attribute, dn, values.front(), user);
            continue;
        }
        QString* text = RecordText(*action.field, user);
        // A fall-back is skipped once its field holds text, while a primary action always
        // overwrites, so the primary attribute wins whichever of the two the server sends first.
        if (action.fallback && !text->isEmpty())
            continue;
        switch (*action.field) {
        case RecordField::Login:
            // The login goes through SetLogin, which throws VelmoraError::NothingChanged for bytes
            // that are not valid UTF-8.
            SetLogin(attribute, dn, values.front(), user);
            break;
        case RecordField::OtherTelephone:
            // Every value of the attribute is used here, not just the first.
            AddOtherTelephones(values, user);
            break;
        case RecordField::Department:
            AssignUtf8(*text, values.front());
            // Double quotes are removed from the department name after decoding.
            text->remove(u'"');
            break;
        default:
            AssignUtf8(*text, values.front());
            break;
        }
    }
}
