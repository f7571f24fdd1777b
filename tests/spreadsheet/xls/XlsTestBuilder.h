#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

// Builders of compound files and BIFF records for tests that need files no
// real writer produces: damaged containers, hostile records, BIFF5 text in a
// chosen code page, encrypted workbooks.

// Where CompoundFileBuilder put things, so that a test can damage them.
struct CompoundLayout {
    std::vector<std::uint32_t> fatSectors;
    std::vector<std::uint32_t> difatSectors;
    std::uint32_t directorySector = 0;
    std::uint32_t miniFatSector = 0;
    // First sector of each stream: a mini sector for streams below 4096
    // bytes, a regular sector otherwise.
    std::vector<std::uint32_t> streamStarts;

    static qsizetype SectorOffset(std::uint32_t sector) { return (static_cast<qsizetype>(sector) + 1) * 512; }
    // Offset of the allocation table entry of `sector`.
    qsizetype FatEntryOffset(std::uint32_t sector) const;
    // Offset of directory entry `index` (0 is the root, streams from 1).
    qsizetype DirectoryEntryOffset(int index) const { return SectorOffset(directorySector) + 128 * index; }
    // Offset of the mini allocation table entry of mini sector `sector`.
    qsizetype MiniFatEntryOffset(std::uint32_t sector) const { return SectorOffset(miniFatSector) + 4 * sector; }
};

// A version 3 compound file (512-byte sectors) with the given streams in its
// root storage; streams below 4096 bytes go to the mini stream. At least
// `minFatSectors` allocation table sectors are written, so that more than
// 109 of them need DIFAT sectors.
QByteArray BuildCompoundFile(const std::vector<std::pair<QString, QByteArray>>& streams,
                             std::uint32_t minFatSectors = 0, CompoundLayout* layout = nullptr);

void PutU16(QByteArray& data, qsizetype offset, std::uint16_t value);
void PutU32(QByteArray& data, qsizetype offset, std::uint32_t value);

QByteArray U16Bytes(std::uint16_t value);
QByteArray U32Bytes(std::uint32_t value);
QByteArray F64Bytes(double value);

// One BIFF record.
QByteArray Record(std::uint16_t id, const QByteArray& data);
// A BIFF8 string: 16-bit character count, option byte, characters.
QByteArray Biff8String(const QString& text, bool wide);
// The cell header of a cell record: row, column (0-based) and XF index.
QByteArray CellHeader(std::uint16_t row, std::uint16_t column, std::uint16_t xf = 0);

struct BiffSheet {
    std::uint8_t sheetType = 0;            // BOUNDSHEET type: 0 worksheet, 2 chart
    std::uint16_t substreamType = 0x0010;  // BOF type: 0x0010 worksheet, 0x0020 chart
    QByteArray records;                    // between BOF and EOF
};

// A workbook stream: BOF, the global records, one BOUNDSHEET per sheet with
// its real offset, EOF, then each sheet's substream.
QByteArray BuildWorkbookStream(const QByteArray& globalRecords, const std::vector<BiffSheet>& sheets,
                               std::uint16_t version = 0x0600);
