#include "DirectoryEntries.h"

#include <QUtf8StringView>

#include "ParseInteger.h"
#include "VelmoraError.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t BlockSize = 1 << 20;

void AppendUint32(QByteArray& out, std::uint32_t value)
{
    char bytes[4];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof bytes);
}

std::uint32_t ReadUint32(const char*& cursor)
{
    std::uint32_t value;
    std::memcpy(&value, cursor, sizeof value);
    cursor += sizeof value;
    return value;
}

std::uint32_t CheckedLength(qsizetype length)
{
    if (length < 0 || static_cast<std::uint64_t>(length) > std::numeric_limits<std::uint32_t>::max())
        throw VelmoraError(QStringLiteral("A directory entry is too large to be kept (%1 bytes).").arg(length));
    return static_cast<std::uint32_t>(length);
}

constexpr std::int32_t AccountDisabledFlag = 2;

}  // namespace

int RequestedAttributeIndex(QByteArrayView name)
{
    for (std::size_t i = 0; i < RequestedAttributeNames.size(); ++i) {
        if (name.compare(QByteArrayView(RequestedAttributeNames[i]), Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

DirectoryEntries::DirectoryEntries() = default;
DirectoryEntries::~DirectoryEntries() = default;
DirectoryEntries::DirectoryEntries(DirectoryEntries&&) noexcept = default;
DirectoryEntries& DirectoryEntries::operator=(DirectoryEntries&&) noexcept = default;

void DirectoryEntries::BeginEntry(QByteArrayView dn)
{
    pending_.clear();
    pendingAttributes_ = 0;
    building_ = true;
    AppendUint32(pending_, CheckedLength(dn.size()));
    pending_.append(dn.data(), dn.size());
    AppendUint32(pending_, 0);  // attribute count, set by EndEntry
}

void DirectoryEntries::AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values)
{
    const int index = RequestedAttributeIndex(name);
    if (!building_ || index < 0)
        return;
    pending_.append(static_cast<char>(index));
    AppendUint32(pending_, CheckedLength(static_cast<qsizetype>(values.size())));
    for (const QByteArrayView& value : values) {
        AppendUint32(pending_, CheckedLength(value.size()));
        pending_.append(value.data(), value.size());
    }
    ++pendingAttributes_;
}

void DirectoryEntries::EndEntry()
{
    if (!building_)
        return;
    building_ = false;
    const char* cursor = pending_.constData();
    const std::uint32_t dnLength = ReadUint32(cursor);
    std::memcpy(pending_.data() + sizeof(std::uint32_t) + dnLength, &pendingAttributes_, sizeof pendingAttributes_);

    const std::size_t size = static_cast<std::size_t>(pending_.size());
    Location location;
    std::memcpy(blocks_.Reserve(size, location), pending_.constData(), size);
    entries_.push_back(location);
    // A very large entry must not keep its scratch buffer for the rest of the run.
    if (pending_.capacity() > static_cast<qsizetype>(BlockSize))
        pending_ = QByteArray();
}

qsizetype DirectoryEntries::Count() const
{
    return static_cast<qsizetype>(entries_.size());
}

DirectoryEntryView DirectoryEntries::Entry(qsizetype index) const
{
    const Location location = entries_.at(static_cast<std::size_t>(index));
    const char* cursor = blocks_.At(location);
    DirectoryEntryView entry;
    const std::uint32_t dnLength = ReadUint32(cursor);
    entry.Dn = QByteArrayView(cursor, dnLength);
    cursor += dnLength;
    const std::uint32_t attributes = ReadUint32(cursor);
    entry.Attributes.resize(attributes);
    for (DirectoryAttributeView& attribute : entry.Attributes) {
        attribute.Index = static_cast<unsigned char>(*cursor++);
        const std::uint32_t values = ReadUint32(cursor);
        attribute.Values.reserve(values);
        for (std::uint32_t v = 0; v < values; ++v) {
            const std::uint32_t length = ReadUint32(cursor);
            attribute.Values.emplace_back(cursor, length);
            cursor += length;
        }
    }
    return entry;
}

qsizetype DirectoryEntries::StoredBytes() const
{
    return static_cast<qsizetype>(entries_.capacity() * sizeof(Location) + blocks_.CapacityBytes());
}

void DirectoryEntries::Clear()
{
    blocks_.Clear();
    entries_.clear();
    entries_.shrink_to_fit();
    pending_ = QByteArray();
    building_ = false;
}

void FillUserRecord(const DirectoryEntryView& entry, RecUser& user)
{
    for (const DirectoryAttributeView& attribute : entry.Attributes) {
        if (attribute.Values.empty())
            continue;
        const QByteArrayView first = attribute.Values.front();
        switch (attribute.Index) {
        case AttributeSamAccountName:
            // Decoding would turn each bad byte into the same replacement
            // character, and two different logins into one account.
            if (!QUtf8StringView(first.data(), first.size()).isValidUtf8()) {
                throw VelmoraError::NothingChanged(QStringLiteral("The directory entry \"%1\" has a login "
                                                                  "(sAMAccountName) that is not valid UTF-8 text")
                                       .arg(QString::fromUtf8(entry.Dn)));
            }
            user.Login = QString::fromUtf8(first);
            break;
        case AttributeGivenName:
            user.FirstName = QString::fromUtf8(first);
            break;
        case AttributeSn:
            user.LastName = QString::fromUtf8(first);
            break;
        case AttributeDisplayName:
            user.FullName = QString::fromUtf8(first);
            break;
        case AttributeUserAccountControl: {
            std::int32_t flags = 0;
            if (!ParseInteger(first, flags)) {
                throw VelmoraError(QStringLiteral("The directory entry \"%1\" has the userAccountControl value \"%2\", "
                                                  "which is not an integer.")
                                       .arg(QString::fromUtf8(entry.Dn), QString::fromUtf8(first)));
            }
            user.AccountState = (flags & AccountDisabledFlag) ? QStringLiteral("BLOCKED") : QStringLiteral("ACTIVE");
            break;
        }
        case AttributeDepartment:
            user.Department = QString::fromUtf8(first).remove(u'"');
            break;
        case AttributeTitle:
            user.JobTitle = QString::fromUtf8(first);
            break;
        case AttributeDescription:
            user.Description = QString::fromUtf8(first);
            break;
        case AttributePhysicalDeliveryOfficeName:
            user.Office = QString::fromUtf8(first);
            break;
        case AttributeMail:
            user.Email = QString::fromUtf8(first);
            break;
        case AttributeWwwHomePage:
            user.Birth = QString::fromUtf8(first);
            break;
        case AttributeTelephoneNumber:
            user.Telephone = QString::fromUtf8(first);
            break;
        case AttributeOtherTelephone:
            for (const QByteArrayView& value : attribute.Values)
                user.Telephone += QStringLiteral(", ") + QString::fromUtf8(value);
            break;
        default:
            break;
        }
    }
}
