/*
 * Parses a compound file held whole in memory. The constructor reads the header, then the sector
 * allocation table, then the directory, in that order, because each step uses what the one before
 * found. A stream is found by name among the root storage's children. It is read by following its
 * sector chain through the allocation table, or, for a stream smaller than the header's cutoff,
 * through the mini allocation table inside the root entry's mini stream. Each index, chain and
 * size taken from the file is checked against the file's real length and for loops. Damage raises
 * XlsFormatError with a reason that names the structure.
 */
#include "CompoundFile.h"

#include "XlsFormatError.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// Sector numbers above this one are special values, and SectorCount never reports more regular
// sectors than this.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFAu;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFFu;
// Same value as kFreeSector; it marks a directory link that points nowhere.
constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;
constexpr int kHeaderDifatEntries = 109;
constexpr int kDirectoryEntrySize = 128;
constexpr std::uint8_t kStorageEntry = 1;
constexpr std::uint8_t kStreamEntry = 2;
constexpr std::uint8_t kRootEntry = 5;
const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

std::uint16_t U16(const char* p)
{
    return qFromLittleEndian<quint16>(p);
}
std::uint32_t U32(const char* p)
{
    return qFromLittleEndian<quint32>(p);
}
std::uint64_t U64(const char* p)
{
    return qFromLittleEndian<quint64>(p);
}

[[noreturn]] void Fail(const QString& reason)
{
    throw XlsFormatError(reason);
}

}  // namespace

bool CompoundFile::HasSignature(const QByteArray& data)
{
    return data.size() >= 8 && std::memcmp(data.constData(), kSignature, 8) == 0;
}

CompoundFile::CompoundFile(QByteArray data)
    : data_(std::move(data))
{
    ReadHeader();
    ReadFat();
    ReadDirectory();
}

void CompoundFile::ReadHeader()
{
    if (!HasSignature(data_))
        Fail(QStringLiteral("it is not an OLE2 compound file (the signature of an Excel 97-2003 workbook is missing)"));
    if (data_.size() < 512)
        Fail(QStringLiteral("it is too short (%1 bytes) to hold a compound file header").arg(data_.size()));
    const char* h = data_.constData();
    majorVersion_ = U16(h + 0x1A);
    // Every later field is read as little-endian, so a file with any other byte order mark is
    // refused.
    if (U16(h + 0x1C) != 0xFFFE)
        Fail(QStringLiteral("the compound file header has an unknown byte order mark"));
    const std::uint16_t sectorShift = U16(h + 0x1E);
    // A shift of 9 or 12 gives 512- or 4096-byte sectors, and the mini sector shift must be 6, so
    // mini sectors are 64 bytes.
    if (sectorShift != 9 && sectorShift != 12)
        Fail(QStringLiteral("the compound file header gives an unsupported sector size (2^%1 bytes)").arg(sectorShift));
    sectorSize_ = 1u << sectorShift;
    const std::uint16_t miniShift = U16(h + 0x20);
    if (miniShift != 6)
        Fail(QStringLiteral("the compound file header gives an unsupported mini sector size (2^%1 bytes)")
                 .arg(miniShift));
    miniSectorSize_ = 1u << miniShift;
    fatSectorCount_ = U32(h + 0x2C);
    firstDirectorySector_ = U32(h + 0x30);
    miniCutoff_ = U32(h + 0x38);
    firstMiniFatSector_ = U32(h + 0x3C);
    miniFatSectorCount_ = U32(h + 0x40);
    firstDifatSector_ = U32(h + 0x44);
    difatSectorCount_ = U32(h + 0x48);
    // A count of allocation table sectors larger than the number of sectors in the file is refused
    // here, before ReadFat reserves room for that many.
    if (fatSectorCount_ == 0)
        Fail(QStringLiteral("the compound file has no sector allocation table"));
    if (fatSectorCount_ > SectorCount())
        Fail(QStringLiteral(
                 "the compound file header claims %1 allocation table sectors, but the file holds only %2 sectors")
                 .arg(fatSectorCount_)
                 .arg(SectorCount()));
}

std::uint32_t CompoundFile::SectorCount() const
{
    // A sector counts when it starts inside the file; writers sometimes cut
    // the unused tail of the last one.
    const std::uint64_t size = static_cast<std::uint64_t>(data_.size());
    // The header takes the first sectorSize_ bytes, and sectors are counted after it, rounding up.
    // A 1300-byte file with 512-byte sectors has (1300 - 512 + 511) / 512 = 2 sectors, the second
    // one cut short.
    if (size <= sectorSize_)
        return 0;
    const std::uint64_t count = (size - sectorSize_ + sectorSize_ - 1) / sectorSize_;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kMaxRegularSector));
}

void CompoundFile::ReadFat()
{
    const std::uint32_t sectors = SectorCount();
    std::vector<std::uint32_t> fatSectors;
    fatSectors.reserve(fatSectorCount_);
    const char* h = data_.constData();
    // The header lists the first 109 allocation table sectors, starting at offset 0x4C; only as
    // many as fatSectorCount_ are taken.
    for (int i = 0; i < kHeaderDifatEntries && fatSectors.size() < fatSectorCount_; ++i)
        fatSectors.push_back(U32(h + 0x4C + 4 * i));

    // The rest of the list lives in a chain of DIFAT sectors, each ending
    // with the index of the next.
    const std::uint32_t perDifatSector = sectorSize_ / 4 - 1;
    // seen and difatRead together stop a DIFAT chain that loops, or that names more sectors than
    // the file holds.
    std::vector<bool> seen(sectors, false);
    std::uint32_t difat = firstDifatSector_;
    std::uint32_t difatRead = 0;
    while (fatSectors.size() < fatSectorCount_) {
        if (difat == kEndOfChain || difat == kFreeSector)
            Fail(QStringLiteral("the compound file's list of allocation table sectors ends after %1 of %2 entries")
                     .arg(fatSectors.size())
                     .arg(fatSectorCount_));
        if (difat >= sectors)
            Fail(QStringLiteral(
                     "the compound file's list of allocation table sectors refers to sector %1 outside the file")
                     .arg(difat));
        if (seen[difat] || difatRead >= sectors)
            Fail(QStringLiteral("the compound file's list of allocation table sectors runs in a loop"));
        seen[difat] = true;
        ++difatRead;
        // Sector n starts at (n + 1) * sectorSize_, after the header. The whole DIFAT sector must
        // lie inside the file, because its link is in its last four bytes.
        const std::uint64_t offset = (static_cast<std::uint64_t>(difat) + 1) * sectorSize_;
        if (offset + sectorSize_ > static_cast<std::uint64_t>(data_.size()))
            Fail(QStringLiteral("the compound file is cut short inside its list of allocation table sectors"));
        const char* p = h + offset;
        for (std::uint32_t i = 0; i < perDifatSector && fatSectors.size() < fatSectorCount_; ++i)
            fatSectors.push_back(U32(p + 4 * i));
        difat = U32(p + 4 * perDifatSector);
    }

    const std::uint32_t perSector = sectorSize_ / 4;
    // Each allocation table sector holds sectorSize_ / 4 entries. Every entry starts out free, so
    // a table sector cut short at the end of the file leaves its tail free.
    fat_.assign(static_cast<std::size_t>(fatSectorCount_) * perSector, kFreeSector);
    std::fill(seen.begin(), seen.end(), false);
    for (std::size_t i = 0; i < fatSectors.size(); ++i) {
        const std::uint32_t sector = fatSectors[i];
        if (sector >= sectors)
            Fail(QStringLiteral("allocation table sector %1 of the compound file lies outside the file (sector %2)")
                     .arg(i)
                     .arg(sector));
        // seen is cleared and used again to refuse a sector that is listed twice as a table
        // sector.
        if (seen[sector])
            Fail(QStringLiteral("the compound file lists sector %1 twice as an allocation table sector").arg(sector));
        seen[sector] = true;
        const std::uint64_t offset = (static_cast<std::uint64_t>(sector) + 1) * sectorSize_;
        // available is less than a whole sector only for a last sector cut short, which
        // SectorCount still counts because it starts inside the file.
        const std::uint64_t available = std::min<std::uint64_t>(sectorSize_, data_.size() - offset);
        for (std::uint32_t k = 0; k < available / 4; ++k)
            fat_[i * perSector + k] = U32(h + offset + 4 * k);
    }
}

std::vector<std::uint32_t> CompoundFile::Chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                               std::uint32_t tableLimit, std::size_t maxLength,
                                               const QString& what) const
{
    // Follows the table from start to the end-of-chain mark. It refuses an index that is not below
    // both tableLimit and the table's size, and it refuses any sector met twice. With maxLength 0
    // there is no cap; otherwise the walk stops after maxLength sectors, with no end mark needed.
    std::vector<std::uint32_t> chain;
    const std::size_t limit = std::min<std::size_t>(table.size(), tableLimit);
    std::vector<bool> seen(limit, false);
    std::uint32_t current = start;
    while (current != kEndOfChain) {
        if (current >= limit)
            Fail(QStringLiteral("the sector chain of the %1 refers to sector %2 outside the file")
                     .arg(what)
                     .arg(current));
        if (seen[current])
            Fail(QStringLiteral("the sector chain of the %1 runs in a loop").arg(what));
        seen[current] = true;
        chain.push_back(current);
        if (maxLength != 0 && chain.size() == maxLength)
            break;
        current = table[current];
    }
    return chain;
}

QByteArray CompoundFile::ReadRegular(std::uint32_t start, std::uint64_t size, bool sizeKnown, const QString& what) const
{
    // With sizeKnown, reads exactly size bytes from ceil(size / sectorSize_) sectors, and refuses
    // a chain or a file that holds fewer. Without it, reads every sector of the chain as far as
    // the file goes, which is how the directory and the mini allocation table are read. Size 1000
    // with 512-byte sectors needs 2 sectors and takes 512, then 488 bytes.
    const std::uint64_t fileSize = static_cast<std::uint64_t>(data_.size());
    if (sizeKnown) {
        if (size == 0)
            return {};
        // Refusing a size larger than the file bounds both the reserve below and the number of
        // sectors asked of Chain.
        if (size > fileSize)
            Fail(QStringLiteral("the %1 claims %2 bytes, more than the whole file (%3 bytes)")
                     .arg(what)
                     .arg(size)
                     .arg(fileSize));
    }
    const std::size_t needed = sizeKnown ? static_cast<std::size_t>((size + sectorSize_ - 1) / sectorSize_) : 0;
    const std::vector<std::uint32_t> chain = Chain(start, fat_, SectorCount(), needed, what);
    if (sizeKnown && chain.size() < needed)
        Fail(QStringLiteral("the %1 ends after %2 of its %3 bytes")
                 .arg(what)
                 .arg(static_cast<std::uint64_t>(chain.size()) * sectorSize_)
                 .arg(size));
    QByteArray out;
    const std::uint64_t total = sizeKnown ? size : static_cast<std::uint64_t>(chain.size()) * sectorSize_;
    out.reserve(static_cast<qsizetype>(std::min(total, fileSize)));
    for (std::uint32_t sector : chain) {
        const std::uint64_t offset = (static_cast<std::uint64_t>(sector) + 1) * sectorSize_;
        // The file's last sector may be cut short. For a known size, that is refused only when the
        // sector holds fewer bytes than are still needed.
        std::uint64_t take = std::min<std::uint64_t>(sectorSize_, fileSize - offset);
        if (sizeKnown) {
            const std::uint64_t remaining = size - static_cast<std::uint64_t>(out.size());
            if (take < std::min<std::uint64_t>(sectorSize_, remaining))
                Fail(QStringLiteral("the file is cut short inside the %1").arg(what));
            take = std::min(take, remaining);
        }
        out.append(data_.constData() + offset, static_cast<qsizetype>(take));
    }
    return out;
}

void CompoundFile::ReadDirectory()
{
    const QByteArray directory =
        ReadRegular(firstDirectorySector_, 0, false, QStringLiteral("compound file directory"));
    // Each directory entry is 128 bytes, and a partial entry at the end is ignored.
    const qsizetype count = directory.size() / kDirectoryEntrySize;
    if (count == 0)
        Fail(QStringLiteral("the compound file directory is empty"));
    entries_.reserve(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i) {
        const char* p = directory.constData() + i * kDirectoryEntrySize;
        Entry entry;
        // The name length counts bytes, including the two-byte terminator, and is capped at the
        // 64-byte name field; a length of 12 gives 5 UTF-16 characters.
        const std::uint16_t nameBytes = std::min<std::uint16_t>(U16(p + 0x40), 64);
        const int nameChars = nameBytes >= 2 ? nameBytes / 2 - 1 : 0;
        for (int c = 0; c < nameChars; ++c) {
            const std::uint16_t unit = U16(p + 2 * c);
            if (unit == 0)
                break;  // a length that counts past the terminator
            entry.name.append(QChar(unit));
        }
        entry.type = static_cast<std::uint8_t>(p[0x42]);
        entry.left = U32(p + 0x44);
        entry.right = U32(p + 0x48);
        entry.child = U32(p + 0x4C);
        entry.start = U32(p + 0x74);
        // Version 3 files may leave garbage in the high half of the size.
        entry.size = majorVersion_ == 3 ? U32(p + 0x78) : U64(p + 0x78);
        entries_.push_back(std::move(entry));
    }
    // RootChildren and ReadStream both use entries_[0] as the root, so it must be one.
    if (entries_[0].type != kRootEntry)
        Fail(QStringLiteral("the compound file directory does not begin with a root entry"));
}

std::vector<int> CompoundFile::RootChildren() const
{
    // The children of a storage form a tree through their left and right
    // links; a damaged file may link them in a loop, so each entry is
    // visited once at most.
    std::vector<int> children;
    std::vector<bool> seen(entries_.size(), false);
    std::vector<std::uint32_t> pending{entries_[0].child};
    while (!pending.empty()) {
        const std::uint32_t index = pending.back();
        pending.pop_back();
        // Index 0 is the root itself and is never taken as its own child. The sort below puts the
        // children in directory order, whatever shape the tree has.
        if (index == kNoStream || index >= entries_.size() || index == 0 || seen[index])
            continue;
        seen[index] = true;
        children.push_back(static_cast<int>(index));
        pending.push_back(entries_[index].left);
        pending.push_back(entries_[index].right);
    }
    std::sort(children.begin(), children.end());
    return children;
}

int CompoundFile::FindRootStream(const QString& name) const
{
    for (int index : RootChildren()) {
        const Entry& entry = entries_[static_cast<std::size_t>(index)];
        // Names match regardless of case, and with two matches the lower directory index wins,
        // because RootChildren is sorted.
        if (entry.type == kStreamEntry && entry.name.compare(name, Qt::CaseInsensitive) == 0)
            return index;
    }
    return -1;
}

QStringList CompoundFile::RootEntryNames() const
{
    QStringList names;
    for (int index : RootChildren()) {
        const Entry& entry = entries_[static_cast<std::size_t>(index)];
        if (entry.type == kStreamEntry || entry.type == kStorageEntry)
            names << entry.name;
    }
    return names;
}

QByteArray CompoundFile::ReadStream(int index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()
        || entries_[static_cast<std::size_t>(index)].type != kStreamEntry)
        Fail(QStringLiteral("the compound file has no such stream"));
    const Entry& entry = entries_[static_cast<std::size_t>(index)];
    const QString what = QStringLiteral("stream \"%1\"").arg(entry.name);
    if (entry.size == 0)
        return {};
    // A stream at or above the cutoff uses regular sectors; any smaller stream lives in the mini
    // stream.
    if (entry.size >= miniCutoff_)
        return ReadRegular(entry.start, entry.size, true, what);

    // Small streams live in 64-byte sectors inside the mini stream, which is
    // itself the root entry's regular stream.
    const Entry& root = entries_[0];
    const QByteArray miniStream = ReadRegular(root.start, root.size, true, QStringLiteral("compound file mini stream"));
    // The header gives no byte size for the mini allocation table, so its chain is read whole, and
    // each four bytes become one entry.
    const QByteArray miniFatBytes =
        ReadRegular(firstMiniFatSector_, 0, false, QStringLiteral("compound file mini allocation table"));
    std::vector<std::uint32_t> miniFat(static_cast<std::size_t>(miniFatBytes.size() / 4));
    for (std::size_t i = 0; i < miniFat.size(); ++i)
        miniFat[i] = U32(miniFatBytes.constData() + 4 * i);
    // Mini sectors are counted from the mini stream's real length, so Chain refuses any mini
    // sector past it. A 200-byte mini stream holds 4 mini sectors, the last one 8 bytes long.
    const std::uint32_t miniSectors = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(miniStream.size()) + miniSectorSize_ - 1) / miniSectorSize_);
    const std::size_t needed = static_cast<std::size_t>((entry.size + miniSectorSize_ - 1) / miniSectorSize_);
    const std::vector<std::uint32_t> chain = Chain(entry.start, miniFat, miniSectors, needed, what);
    if (chain.size() < needed)
        Fail(QStringLiteral("the %1 ends after %2 of its %3 bytes")
                 .arg(what)
                 .arg(static_cast<std::uint64_t>(chain.size()) * miniSectorSize_)
                 .arg(entry.size));
    QByteArray out;
    out.reserve(static_cast<qsizetype>(entry.size));
    for (std::uint32_t sector : chain) {
        // Mini sector n starts at n * miniSectorSize_ within the mini stream, with no header to
        // skip, unlike a regular sector.
        const qsizetype offset = static_cast<qsizetype>(sector) * miniSectorSize_;
        const qsizetype take =
            std::min<qsizetype>({static_cast<qsizetype>(miniSectorSize_),
                                 static_cast<qsizetype>(entry.size) - out.size(), miniStream.size() - offset});
        // Only the last mini sector of the chain may be short, and only when the stream also ends
        // inside it.
        if (take < std::min<qsizetype>(miniSectorSize_, static_cast<qsizetype>(entry.size) - out.size()))
            Fail(QStringLiteral("the compound file mini stream is cut short inside the %1").arg(what));
        out.append(miniStream.constData() + offset, take);
    }
    return out;
}
