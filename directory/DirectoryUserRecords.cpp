#include "DirectoryUserRecords.h"

#include "DirectoryRecordMap.h"
#include "VelmoraError.h"

#include <QStringDecoder>

namespace {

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

}  // namespace

void AssignUtf8(QString& text, QByteArrayView utf8)
{
    DecodeUtf8At(text, 0, utf8);
}

void AppendUtf8(QString& text, QByteArrayView utf8)
{
    DecodeUtf8At(text, text.size(), utf8);
}

void FillUserRecord(const DirectoryEntryView& entry, RecUser& user)
{
    // The stored entries keep Active Directory's attributes, in its map's order.
    const DirectoryRecordMap& map = DirectoryRecordMap::ActiveDirectory();
    for (const DirectoryAttributeView& attribute : entry.Attributes)
        map.Fill(attribute.Index, entry.Dn, attribute.Values, user);
}

UserRecordSink::UserRecordSink()
    : map_(&DirectoryRecordMap::ActiveDirectory())
{
}

void UserRecordSink::SetRecordMap(const DirectoryRecordMap& map)
{
    map_ = &map;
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
        map_->Fill(map_->IndexOf(name), dn_, values, user_);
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
