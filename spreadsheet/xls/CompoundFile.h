#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// A read-only view of an OLE2 compound file (the container of .xls
// workbooks): header, sector allocation tables, mini stream and directory.
// Every sector index, chain and size is checked against the file, so a
// damaged or hostile file raises XlsFormatError instead of reading past the
// data, looping or allocating more than the file could hold.
class CompoundFile {
public:
    // Parses the header, the allocation tables and the directory of `data`.
    // Raises XlsFormatError when they are damaged.
    explicit CompoundFile(QByteArray data);

    // True when the data begins with the compound file signature.
    static bool HasSignature(const QByteArray& data);

    // Index of the stream named `name` (letter case ignored) directly inside
    // the root storage, or -1 when there is none.
    int FindRootStream(const QString& name) const;
    // The whole content of the stream at `index`. Raises XlsFormatError when
    // its sector chain is damaged or shorter than its size.
    QByteArray ReadStream(int index) const;
    // Names of the entries directly inside the root storage, for messages.
    QStringList RootEntryNames() const;

private:
    struct Entry {
        QString name;
        std::uint8_t type = 0;
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        std::uint32_t child = 0;
        std::uint32_t start = 0;
        std::uint64_t size = 0;
    };

    void ReadHeader();
    void ReadFat();
    void ReadDirectory();
    std::uint32_t SectorCount() const;
    // The sector chain starting at `start` in `table`, checked for range and
    // cycles; at most `maxLength` sectors are followed when it is not zero.
    std::vector<std::uint32_t> Chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                     std::uint32_t tableLimit, std::size_t maxLength, const QString& what) const;
    QByteArray ReadRegular(std::uint32_t start, std::uint64_t size, bool sizeKnown, const QString& what) const;
    std::vector<int> RootChildren() const;

    QByteArray data_;
    std::uint32_t sectorSize_ = 512;
    std::uint32_t miniSectorSize_ = 64;
    std::uint32_t miniCutoff_ = 4096;
    std::uint32_t fatSectorCount_ = 0;
    std::uint32_t firstDirectorySector_ = 0;
    std::uint32_t firstMiniFatSector_ = 0;
    std::uint32_t miniFatSectorCount_ = 0;
    std::uint32_t firstDifatSector_ = 0;
    std::uint32_t difatSectorCount_ = 0;
    int majorVersion_ = 3;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> miniFat_;
    std::vector<Entry> entries_;
    QByteArray miniStream_;
};
