/*
 * Keeps directory entries as packed byte records: BeginEntry, then AddAttribute calls, then
 * EndEntry (or DiscardEntry) build one record in the pending_ scratch buffer, and EndEntry copies
 * it into blocks_ and records its Location in entries_. A record holds a 4-byte DN length and the
 * DN, a 4-byte attribute count, then for each attribute a one-byte index, a 4-byte value count and
 * each value as a 4-byte length and its bytes. Entry walks that layout back into views over the
 * stored bytes.
 */
#include "DirectoryEntries.h"

#include "VelmoraError.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// A scratch buffer whose capacity grows past this many bytes is released in EndEntry.
constexpr std::size_t BlockSize = 1 << 20;

// The bytes go in the machine's own order, and ReadUint32 reads them back the same way.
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

// Every stored length takes four bytes, so a negative size or one above 4294967295 raises
// VelmoraError instead of wrapping.
std::uint32_t CheckedLength(qsizetype length)
{
    if (length < 0 || static_cast<std::uint64_t>(length) > std::numeric_limits<std::uint32_t>::max())
        throw VelmoraError(QStringLiteral("A directory entry is too large to be kept (%1 bytes).").arg(length));
    return static_cast<std::uint32_t>(length);
}

}  // namespace

// Gives the position of name in RequestedAttributeNames, or -1 for a name that was not requested.
int RequestedAttributeIndex(QByteArrayView name)
{
    static const auto names = [] {
        std::array<QByteArrayView, RequestedAttributeNames.size()> views;
        for (std::size_t i = 0; i < views.size(); ++i)
            views[i] = QByteArrayView(RequestedAttributeNames[i]);
        return views;
    }();
    // Servers send the names as they were asked for: an exact match costs
    // a length compared for most, where the case-blind one compares letters.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (name == names[i])
            return static_cast<int>(i);
    }
    // A name the server sent in another case still finds its index on this second pass.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (name.compare(names[i], Qt::CaseInsensitive) == 0)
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
    // The zero is a placeholder that EndEntry overwrites once the attributes are counted.
    AppendUint32(pending_, CheckedLength(dn.size()));
    pending_.append(dn.data(), dn.size());
    AppendUint32(pending_, 0);  // attribute count, set by EndEntry
}

void DirectoryEntries::AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values)
{
    // Attributes that were not requested are dropped, and so are any that come without an open
    // BeginEntry.
    const int index = RequestedAttributeIndex(name);
    if (!building_ || index < 0)
        return;
    // The index is kept in one byte, which Entry reads back as an unsigned char.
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
    // The count sits right after the DN: with a 10-byte DN it fills bytes 14 to 17 of the record.
    std::memcpy(pending_.data() + sizeof(std::uint32_t) + dnLength, &pendingAttributes_, sizeof pendingAttributes_);

    const std::size_t size = static_cast<std::size_t>(pending_.size());
    Location location;
    std::memcpy(blocks_.Reserve(size, location), pending_.constData(), size);
    entries_.push_back(location);
    // A very large entry must not keep its scratch buffer for the rest of the run.
    if (pending_.capacity() > static_cast<qsizetype>(BlockSize))
        pending_ = QByteArray();
}

// The partial record never reaches entries_, so Count is unchanged.
void DirectoryEntries::DiscardEntry()
{
    building_ = false;
    pending_.clear();
}

qsizetype DirectoryEntries::Count() const
{
    return static_cast<qsizetype>(entries_.size());
}

DirectoryEntryView DirectoryEntries::Entry(qsizetype index) const
{
    // at() throws std::out_of_range for an index outside the stored entries.
    const Location location = entries_.at(static_cast<std::size_t>(index));
    const char* cursor = blocks_.At(location);
    DirectoryEntryView entry;
    const std::uint32_t dnLength = ReadUint32(cursor);
    entry.Dn = QByteArrayView(cursor, dnLength);
    cursor += dnLength;
    // The fields are read back in exactly the order BeginEntry, AddAttribute and EndEntry wrote
    // them.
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
    // Capacities are counted rather than sizes, so space reserved but not yet used is included.
    return static_cast<qsizetype>(entries_.capacity() * sizeof(Location) + blocks_.CapacityBytes());
}

void DirectoryEntries::Clear()
{
    blocks_.Clear();
    entries_.clear();
    // clear alone keeps the vector's memory, and shrink_to_fit asks for it to be released.
    entries_.shrink_to_fit();
    pending_ = QByteArray();
    building_ = false;
}
