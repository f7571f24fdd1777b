/*
 * Builds byte-exact test inputs: little-endian field writers, BIFF records and strings, a workbook
 * stream whose BOUNDSHEET offsets are computed up front, and a version 3 compound file that wraps
 * named streams. BuildCompoundFile places sectors in a fixed order: FAT sectors, DIFAT sectors,
 * directory, mini FAT, mini stream, then each large stream in its own run of consecutive sectors.
 * It builds the FAT in memory first. It then writes the header, DIFAT, FAT, directory entries and
 * data into a zero-filled buffer. The CompoundLayout it fills records where each piece went, and
 * its offset helpers map sector n to file offset (n+1)*512, after the header.
 */
#include "XlsTestBuilder.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kSectorSize = 512;
// There are 128 four-byte entries per table sector, and the mini FAT sectors use the same count.
constexpr std::uint32_t kPerFatSector = kSectorSize / 4;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFree = 0xFFFFFFFFu;
constexpr std::uint32_t kFatMarker = 0xFFFFFFFDu;
constexpr std::uint32_t kDifatMarker = 0xFFFFFFFCu;
// Streams shorter than this go into the mini stream; the same value is written into the header at
// 0x38.
constexpr std::uint32_t kMiniCutoff = 4096;

// Ceiling division, so a partial unit still takes a whole sector: 513 bytes at 512 gives 2, and 0
// bytes gives 0.
std::uint32_t SectorsFor(qsizetype bytes, std::uint32_t size)
{
    return static_cast<std::uint32_t>((bytes + size - 1) / size);
}

}  // namespace

qsizetype CompoundLayout::FatEntryOffset(std::uint32_t sector) const
{
    // Sector 130 lives in FAT sector fatSectors[1] as entry 2, so its offset is that sector's
    // offset plus 8; sector / 128 must be below fatSectors.size().
    return SectorOffset(fatSectors[sector / kPerFatSector]) + 4 * (sector % kPerFatSector);
}

void PutU16(QByteArray& data, qsizetype offset, std::uint16_t value)
{
    // Writes in place without growing the array, so offset + 2 must already lie inside data.
    qToLittleEndian<quint16>(value, data.data() + offset);
}

void PutU32(QByteArray& data, qsizetype offset, std::uint32_t value)
{
    qToLittleEndian<quint32>(value, data.data() + offset);
}

QByteArray U16Bytes(std::uint16_t value)
{
    QByteArray b(2, '\0');
    PutU16(b, 0, value);
    return b;
}

QByteArray U32Bytes(std::uint32_t value)
{
    QByteArray b(4, '\0');
    PutU32(b, 0, value);
    return b;
}

QByteArray F64Bytes(double value)
{
    quint64 bits;
    // Copies the IEEE bit pattern unchanged and only fixes its byte order.
    std::memcpy(&bits, &value, sizeof bits);
    QByteArray b(8, '\0');
    qToLittleEndian<quint64>(bits, b.data());
    return b;
}

QByteArray Record(std::uint16_t id, const QByteArray& data)
{
    // The length field is 16 bits, so data must be at most 65535 bytes to be described correctly.
    return U16Bytes(id) + U16Bytes(static_cast<std::uint16_t>(data.size())) + data;
}

QByteArray Biff8String(const QString& text, bool wide)
{
    // The count is in UTF-16 code units; option byte 1 means two bytes per character.
    QByteArray out = U16Bytes(static_cast<std::uint16_t>(text.size()));
    out.append(wide ? '\x01' : '\x00');
    for (QChar c : text) {
        if (wide)
            out.append(U16Bytes(c.unicode()));
        else
            out.append(static_cast<char>(c.unicode() & 0xFF));
    }
    return out;
}

QByteArray CellHeader(std::uint16_t row, std::uint16_t column, std::uint16_t xf)
{
    return U16Bytes(row) + U16Bytes(column) + U16Bytes(xf);
}

QByteArray BuildWorkbookStream(const QByteArray& globalRecords, const std::vector<BiffSheet>& sheets,
                               std::uint16_t version)
{
    // BIFF8 BOF data is 16 bytes and older BOF data 8, so the records are 20 and 12 bytes.
    const auto bof = [version](std::uint16_t type) {
        return Record(0x0809, U16Bytes(version) + U16Bytes(type) + QByteArray(version == 0x0600 ? 12 : 4, '\0'));
    };
    const QByteArray eof = Record(0x000A, {});
    // Every sheet gets the same one-character name S; BIFF8 adds the option byte before it.
    const auto boundSheet = [version](std::uint32_t offset, std::uint8_t type) {
        QByteArray data = U32Bytes(offset);
        data.append('\0');  // visible
        data.append(static_cast<char>(type));
        if (version == 0x0600)
            data.append(QByteArray("\x01\x00S", 3));
        else
            data.append(QByteArray("\x01S", 2));
        return Record(0x0085, data);
    };
    // BOUNDSHEET records precede the substreams yet must hold their final offsets, so the globals'
    // size is summed first; boundSheet(0, 0) has the same size as every real one. Example, BIFF8,
    // no global records, one sheet: 20 + 13 + 4 = 37, so the sheet's BOF starts at 37.
    const qsizetype globalsSize = bof(0x0005).size() + globalRecords.size()
                                  + static_cast<qsizetype>(sheets.size()) * boundSheet(0, 0).size() + eof.size();
    QByteArray stream = bof(0x0005) + globalRecords;
    std::uint32_t offset = static_cast<std::uint32_t>(globalsSize);
    QByteArray substreams;
    for (const BiffSheet& sheet : sheets) {
        stream += boundSheet(offset, sheet.sheetType);
        const QByteArray substream = bof(sheet.substreamType) + sheet.records + eof;
        substreams += substream;
        // Advances by the whole substream, its BOF and EOF included.
        offset += static_cast<std::uint32_t>(substream.size());
    }
    stream += eof;
    return stream + substreams;
}

QByteArray BuildCompoundFile(const std::vector<std::pair<QString, QByteArray>>& streams, std::uint32_t minFatSectors,
                             CompoundLayout* layoutOut)
{
    CompoundLayout layout;
    // The mini stream holds the small streams, each from a 64-byte boundary.
    QByteArray miniStream;
    std::vector<std::uint32_t> miniFat;
    std::vector<qsizetype> miniOffsets(streams.size(), -1);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const QByteArray& data = streams[i].second;
        // Empty streams get no sectors at all; streams of 4096 bytes or more go to regular
        // sectors.
        if (data.isEmpty() || data.size() >= kMiniCutoff)
            continue;
        // Stays -1 for streams outside the mini stream, which later selects a regular chain or
        // none.
        miniOffsets[i] = miniStream.size();
        const std::uint32_t first = static_cast<std::uint32_t>(miniStream.size() / 64);
        const std::uint32_t count = SectorsFor(data.size(), 64);
        for (std::uint32_t k = 0; k < count; ++k)
            miniFat.push_back(k + 1 < count ? first + k + 1 : kEndOfChain);
        miniStream += data;
        // Padding to 64 keeps the next stream on a mini sector boundary.
        miniStream += QByteArray(static_cast<qsizetype>(count) * 64 - data.size(), '\0');
    }

    // The +1 is the root entry; entries are 128 bytes, 4 per sector.
    const std::uint32_t entryCount = static_cast<std::uint32_t>(streams.size()) + 1;
    const std::uint32_t directorySectors = SectorsFor(entryCount * 128, kSectorSize);
    const std::uint32_t miniFatSectors = miniFat.empty() ? 0 : SectorsFor(miniFat.size() * 4, kSectorSize);
    const std::uint32_t miniStreamSectors = SectorsFor(miniStream.size(), kSectorSize);
    std::uint32_t contentSectors = directorySectors + miniFatSectors + miniStreamSectors;
    for (const auto& stream : streams) {
        if (stream.second.size() >= kMiniCutoff)
            contentSectors += SectorsFor(stream.second.size(), kSectorSize);
    }
    // Finds the smallest FAT, at least one sector, whose entries cover itself, the DIFAT and all
    // content. Past 109 FAT sectors each DIFAT sector adds 127 more; minFatSectors 200 needs
    // ceil(91 / 127) = 1 DIFAT sector.
    std::uint32_t fatCount = std::max<std::uint32_t>(1, minFatSectors);
    std::uint32_t difatCount = 0;
    for (;;) {
        difatCount = fatCount > 109 ? SectorsFor(fatCount - 109, 127) : 0;
        if (fatCount * kPerFatSector >= fatCount + difatCount + contentSectors)
            break;
        ++fatCount;
    }
    const std::uint32_t totalSectors = std::max(fatCount + difatCount + contentSectors, fatCount);
    // Whole FAT sectors of entries; those past the last allocated sector stay free.
    std::vector<std::uint32_t> fat(fatCount * kPerFatSector, kFree);
    std::uint32_t next = 0;
    for (std::uint32_t k = 0; k < fatCount; ++k) {
        layout.fatSectors.push_back(next);
        fat[next++] = kFatMarker;
    }
    for (std::uint32_t k = 0; k < difatCount; ++k) {
        layout.difatSectors.push_back(next);
        fat[next++] = kDifatMarker;
    }
    // Allocates count consecutive sectors from next, each linked to the following one; zero
    // sectors yield end-of-chain, so an absent mini FAT or mini stream has no start.
    const auto chain = [&](std::uint32_t count) {
        const std::uint32_t first = next;
        for (std::uint32_t k = 0; k < count; ++k, ++next)
            fat[next] = k + 1 < count ? next + 1 : kEndOfChain;
        return count == 0 ? kEndOfChain : first;
    };
    layout.directorySector = chain(directorySectors);
    layout.miniFatSector = chain(miniFatSectors);
    const std::uint32_t miniStreamStart = chain(miniStreamSectors);
    // Mini streams start at their mini sector, offset / 64; regular streams get a fresh chain;
    // empty ones start nowhere.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const QByteArray& data = streams[i].second;
        if (data.isEmpty())
            layout.streamStarts.push_back(kEndOfChain);
        else if (miniOffsets[i] >= 0)
            layout.streamStarts.push_back(static_cast<std::uint32_t>(miniOffsets[i] / 64));
        else
            layout.streamStarts.push_back(chain(SectorsFor(data.size(), kSectorSize)));
    }

    // The +1 is the header sector; zero fill supplies every byte left unwritten.
    QByteArray file((static_cast<qsizetype>(totalSectors) + 1) * kSectorSize, '\0');
    const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(file.data(), signature, 8);
    PutU16(file, 0x18, 0x003E);
    PutU16(file, 0x1A, 3);
    PutU16(file, 0x1C, 0xFFFE);
    PutU16(file, 0x1E, 9);
    PutU16(file, 0x20, 6);
    // These header fields hold the FAT sector count, the directory start, the mini cutoff, the
    // mini FAT start and count, the first DIFAT sector and the DIFAT count.
    PutU32(file, 0x2C, fatCount);
    PutU32(file, 0x30, layout.directorySector);
    PutU32(file, 0x38, kMiniCutoff);
    PutU32(file, 0x3C, layout.miniFatSector);
    PutU32(file, 0x40, miniFatSectors);
    PutU32(file, 0x44, difatCount ? layout.difatSectors[0] : kEndOfChain);
    PutU32(file, 0x48, difatCount);
    // The header lists the first 109 FAT sectors; unused slots are free.
    for (std::uint32_t k = 0; k < 109; ++k)
        PutU32(file, 0x4C + 4 * k, k < fatCount ? layout.fatSectors[k] : kFree);
    // DIFAT sector d lists FAT sectors 109 + d*127 onward, and its last four bytes link to the
    // next DIFAT sector or end the chain.
    for (std::uint32_t d = 0; d < difatCount; ++d) {
        const qsizetype base = CompoundLayout::SectorOffset(layout.difatSectors[d]);
        for (std::uint32_t k = 0; k < 127; ++k) {
            const std::uint32_t index = 109 + d * 127 + k;
            PutU32(file, base + 4 * k, index < fatCount ? layout.fatSectors[index] : kFree);
        }
        PutU32(file, base + 4 * 127, d + 1 < difatCount ? layout.difatSectors[d + 1] : kEndOfChain);
    }
    for (std::uint32_t k = 0; k < fat.size(); ++k)
        PutU32(file, layout.FatEntryOffset(k), fat[k]);

    // The name length counts bytes with the terminating null, e.g. 22 for Root Entry; the null
    // comes from zero fill. The left sibling is always free.
    const auto putEntry = [&](int index, const QString& name, std::uint8_t type, std::uint32_t child,
                              std::uint32_t right, std::uint32_t start, std::uint32_t size) {
        const qsizetype base = layout.DirectoryEntryOffset(index);
        for (qsizetype c = 0; c < name.size(); ++c)
            PutU16(file, base + 2 * c, name[c].unicode());
        PutU16(file, base + 0x40, static_cast<std::uint16_t>((name.size() + 1) * 2));
        file[base + 0x42] = static_cast<char>(type);
        file[base + 0x43] = 1;  // black
        PutU32(file, base + 0x44, kFree);
        PutU32(file, base + 0x48, right);
        PutU32(file, base + 0x4C, child);
        PutU32(file, base + 0x74, start);
        PutU32(file, base + 0x78, size);
    };
    // Unused entries in the last directory sector.
    for (std::uint32_t e = entryCount; e < directorySectors * 4; ++e) {
        // Unused entries get free links so that nothing leads through them.
        const qsizetype base = layout.DirectoryEntryOffset(static_cast<int>(e));
        PutU32(file, base + 0x44, kFree);
        PutU32(file, base + 0x48, kFree);
        PutU32(file, base + 0x4C, kFree);
    }
    // The root's child is entry 1, and each stream's right sibling is the next entry, so all
    // streams hang in one right-leaning chain of black nodes.
    putEntry(0, QStringLiteral("Root Entry"), 5, streams.empty() ? kFree : 1, kFree, miniStreamStart,
             static_cast<std::uint32_t>(miniStream.size()));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        putEntry(index, streams[i].first, 2, kFree,
                 i + 1 < streams.size() ? static_cast<std::uint32_t>(index + 1) : kFree, layout.streamStarts[i],
                 static_cast<std::uint32_t>(streams[i].second.size()));
    }
    // One copy is enough because the mini stream's sectors were allocated consecutively.
    if (miniStreamSectors > 0)
        std::memcpy(file.data() + CompoundLayout::SectorOffset(miniStreamStart), miniStream.constData(),
                    static_cast<std::size_t>(miniStream.size()));
    for (std::uint32_t k = 0; k < miniFat.size(); ++k)
        PutU32(file, layout.MiniFatEntryOffset(k), miniFat[k]);
    // Mini FAT padding: free entries.
    for (std::uint32_t k = static_cast<std::uint32_t>(miniFat.size()); k < miniFatSectors * kPerFatSector; ++k)
        PutU32(file, layout.MiniFatEntryOffset(k), kFree);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const QByteArray& data = streams[i].second;
        if (data.size() >= kMiniCutoff) {
            // Regular streams lie in consecutive sectors.
            std::memcpy(file.data() + CompoundLayout::SectorOffset(layout.streamStarts[i]), data.constData(),
                        static_cast<std::size_t>(data.size()));
        }
    }
    // The layout is copied out only when asked for.
    if (layoutOut)
        *layoutOut = layout;
    return file;
}
