#include "DataBasePasswordMask.h"

#include "UserDatabase.h"

#include <QLineEdit>
#include <QUrl>

#include <vector>

namespace {

// Where one password stands in a URI's text: the user part's is place 0,
// the password settings after '?' are places 1, 2, ... in their order.
struct PasswordPlace {
    int place = 0;
    qsizetype start = 0;
    qsizetype length = 0;
};

void AddUserPartPassword(const QString& uri, qsizetype authorityStart, qsizetype authorityEnd,
                         std::vector<PasswordPlace>& places)
{
    // The host follows the last '@'; the password, the first ':' before it.
    const qsizetype at = uri.lastIndexOf(u'@', authorityEnd - 1);
    if (at < authorityStart)
        return;
    const qsizetype colon = uri.indexOf(u':', authorityStart);
    if (colon < 0 || colon > at || colon + 1 == at)
        return;
    places.push_back({0, colon + 1, at - colon - 1});
}

void AddQueryPasswords(const QString& uri, qsizetype queryStart, std::vector<PasswordPlace>& places)
{
    const qsizetype fragment = uri.indexOf(u'#', queryStart);
    const qsizetype queryEnd = fragment < 0 ? uri.size() : fragment;
    int place = 1;
    for (qsizetype itemStart = queryStart; itemStart < queryEnd;) {
        qsizetype itemEnd = uri.indexOf(u'&', itemStart);
        if (itemEnd < 0 || itemEnd > queryEnd)
            itemEnd = queryEnd;
        const qsizetype equals = uri.indexOf(u'=', itemStart);
        if (equals >= 0 && equals < itemEnd) {
            const QString key = QUrl::fromPercentEncoding(uri.mid(itemStart, equals - itemStart).toUtf8());
            if (key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0 && equals + 1 < itemEnd)
                places.push_back({place++, equals + 1, itemEnd - equals - 1});
        }
        itemStart = itemEnd + 1;
    }
}

// The passwords of a database URI in the order they stand; none for a file
// path.
std::vector<PasswordPlace> PasswordPlaces(const QString& uri)
{
    std::vector<PasswordPlace> places;
    if (!UserDatabase::IsServerUri(uri))
        return places;
    const qsizetype authorityStart = uri.indexOf(QLatin1String("://")) + 3;
    qsizetype authorityEnd = authorityStart;
    while (authorityEnd < uri.size() && uri[authorityEnd] != u'/' && uri[authorityEnd] != u'?'
           && uri[authorityEnd] != u'#')
        ++authorityEnd;
    AddUserPartPassword(uri, authorityStart, authorityEnd, places);
    const qsizetype question = uri.indexOf(u'?', authorityEnd);
    const qsizetype fragment = uri.indexOf(u'#', authorityEnd);
    if (question >= 0 && (fragment < 0 || question < fragment))
        AddQueryPasswords(uri, question + 1, places);
    return places;
}

const PasswordPlace* FindPlace(const std::vector<PasswordPlace>& places, int place)
{
    for (const PasswordPlace& candidate : places)
        if (candidate.place == place)
            return &candidate;
    return nullptr;
}

}  // namespace

DataBasePasswordMask::DataBasePasswordMask(QLineEdit* field)
    : QObject(field),
      field_(field)
{
    connect(field, &QLineEdit::editingFinished, this, &DataBasePasswordMask::MaskField);
    // A text the program sets (restored, chosen in the dialog) is masked at
    // once; the operator's typing when the editing ends.
    connect(field, &QLineEdit::textChanged, this, [this] {
        if (!field_->hasFocus())
            MaskField();
    });
}

QString DataBasePasswordMask::Uri() const
{
    return Unmasked(field_->text(), uri_);
}

void DataBasePasswordMask::SetUri(const QString& uri)
{
    uri_ = uri;
    masking_ = true;
    field_->setText(Masked(uri));
    field_->setCursorPosition(0);
    masking_ = false;
}

bool DataBasePasswordMask::HasPassword() const
{
    return !PasswordPlaces(Uri()).empty();
}

QStringList DataBasePasswordMask::Passwords() const
{
    const QString uri = Uri();
    QStringList passwords;
    for (const PasswordPlace& place : PasswordPlaces(uri)) {
        const QString password = uri.mid(place.start, place.length);
        passwords << password << QUrl::fromPercentEncoding(password.toUtf8());
    }
    passwords.removeDuplicates();
    return passwords;
}

QString DataBasePasswordMask::Masked(const QString& uri)
{
    QString masked = uri;
    const std::vector<PasswordPlace> places = PasswordPlaces(uri);
    for (auto place = places.rbegin(); place != places.rend(); ++place)
        masked.replace(place->start, place->length, QLatin1String(Mask));
    return masked;
}

QString DataBasePasswordMask::Unmasked(const QString& shown, const QString& previous)
{
    QString uri = shown;
    const std::vector<PasswordPlace> shownPlaces = PasswordPlaces(shown);
    const std::vector<PasswordPlace> previousPlaces = PasswordPlaces(previous);
    for (auto place = shownPlaces.rbegin(); place != shownPlaces.rend(); ++place) {
        if (QStringView(shown).mid(place->start, place->length) != QLatin1String(Mask))
            continue;
        if (const PasswordPlace* kept = FindPlace(previousPlaces, place->place))
            uri.replace(place->start, place->length, previous.mid(kept->start, kept->length));
    }
    return uri;
}

void DataBasePasswordMask::MaskField()
{
    if (masking_)
        return;
    const QString uri = Uri();
    const QString masked = Masked(uri);
    uri_ = uri;
    if (masked == field_->text())
        return;
    masking_ = true;
    const int cursor = field_->cursorPosition();
    field_->setText(masked);
    field_->setCursorPosition(std::min(cursor, int(masked.size())));
    masking_ = false;
}
