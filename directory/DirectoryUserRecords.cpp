#include "DirectoryUserRecords.h"

#include "ParseInteger.h"
#include "VelmoraError.h"

#include <QStringDecoder>
#include <QUtf8StringView>

#include <array>
#include <cstdint>

namespace {

constexpr std::int32_t AccountDisabledFlag = 2;

// Decodes utf8 into text from position `at` on; text ends after it.
void DecodeUtf8At(QString& text, qsizetype at, QByteArrayView utf8)
{
    // UTF-16 never takes more code units than UTF-8 takes bytes. A BOM is
    // text like any other character, as for QString::fromUtf8.
    text.resize(at + utf8.size());
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QChar* end = decoder.appendToBuffer(text.data() + at, utf8);
    text.truncate(end - text.constData());
}

QString EntryName(QByteArrayView dn)
{
    return QString::fromUtf8(dn);
}

using Values = std::vector<QByteArrayView>;

template <QString RecUser::*Field>
void SetText(QByteArrayView, const Values& values, RecUser& user)
{
    AssignUtf8(user.*Field, values.front());
}

void SetLogin(QByteArrayView dn, const Values& values, RecUser& user)
{
    const QByteArrayView first = values.front();
    // Decoding would turn each bad byte into the same replacement
    // character, and two different logins into one account.
    if (!QUtf8StringView(first.data(), first.size()).isValidUtf8()) {
        throw VelmoraError::NothingChanged(QStringLiteral("The directory entry \"%1\" has a login "
                                                          "(sAMAccountName) that is not valid UTF-8 text")
                                               .arg(EntryName(dn)));
    }
    AssignUtf8(user.Login, first);
}

void SetAccountState(QByteArrayView dn, const Values& values, RecUser& user)
{
    std::int32_t flags = 0;
    if (!ParseInteger(values.front(), flags)) {
        throw VelmoraError(QStringLiteral("The directory entry \"%1\" has the userAccountControl value \"%2\", "
                                          "which is not an integer.")
                               .arg(EntryName(dn), QString::fromUtf8(values.front())));
    }
    user.AccountState = (flags & AccountDisabledFlag) ? QStringLiteral("BLOCKED") : QStringLiteral("ACTIVE");
}

void SetDepartment(QByteArrayView, const Values& values, RecUser& user)
{
    AssignUtf8(user.Department, values.front());
    user.Department.remove(u'"');
}

void AddOtherTelephones(QByteArrayView, const Values& values, RecUser& user)
{
    for (const QByteArrayView& value : values) {
        user.Telephone += QLatin1StringView(", ");
        DecodeUtf8At(user.Telephone, user.Telephone.size(), value);
    }
}

using FieldSetter = void (*)(QByteArrayView dn, const Values& values, RecUser& user);

// Where each requested attribute goes, in the order of RequestedAttributeNames.
constexpr std::array<FieldSetter, RequestedAttributeNames.size()> FieldSetters{
    SetLogin,                        // sAMAccountName
    SetText<&RecUser::FirstName>,    // givenName
    SetText<&RecUser::LastName>,     // sn
    SetText<&RecUser::FullName>,     // displayName
    SetAccountState,                 // userAccountControl
    SetDepartment,                   // department
    SetText<&RecUser::JobTitle>,     // title
    SetText<&RecUser::Description>,  // description
    SetText<&RecUser::Office>,       // physicalDeliveryOfficeName
    SetText<&RecUser::Email>,        // mail
    SetText<&RecUser::Birth>,        // wWWHomePage
    SetText<&RecUser::Telephone>,    // telephoneNumber
    AddOtherTelephones,              // otherTelephone
};

// One attribute into the record: a requested one with values, else nothing.
void FillField(QByteArrayView dn, int index, const Values& values, RecUser& user)
{
    if (values.empty() || index < 0 || static_cast<std::size_t>(index) >= FieldSetters.size())
        return;
    FieldSetters[static_cast<std::size_t>(index)](dn, values, user);
}

}  // namespace

void AssignUtf8(QString& text, QByteArrayView utf8)
{
    DecodeUtf8At(text, 0, utf8);
}

void FillUserRecord(const DirectoryEntryView& entry, RecUser& user)
{
    for (const DirectoryAttributeView& attribute : entry.Attributes)
        FillField(entry.Dn, attribute.Index, attribute.Values, user);
}

void UserRecordSink::BeginEntry(QByteArrayView dn)
{
    ResetUserRecord(user_);
    dn_ = dn;
    entryFailure_ = nullptr;
}

void UserRecordSink::AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values)
{
    if (entryFailure_)
        return;
    try {
        FillField(dn_, RequestedAttributeIndex(name), values, user_);
    } catch (const VelmoraError&) {
        entryFailure_ = std::current_exception();
    }
}

void UserRecordSink::EndEntry()
{
    ++count_;
    if (entryFailure_) {
        if (!firstFailure_)
            firstFailure_ = entryFailure_;
        return;
    }
    AssignUtf8(dnText_, dn_);
    TakeRecord(user_, dnText_);
}

void UserRecordSink::DiscardEntry()
{
    entryFailure_ = nullptr;
}

void UserRecordSink::ThrowFirstFailure() const
{
    if (firstFailure_)
        std::rethrow_exception(firstFailure_);
}
