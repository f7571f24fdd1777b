#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

struct zip;
struct zip_file;

// How much a reader will inflate from one workbook. The claims in a zip
// header are not trusted: the bytes actually inflated are counted. Parts
// are read as a stream, so these bound the time a zip bomb takes, not
// memory. A part may hold 256 bytes of XML for each cell a sheet may hold
// (kMaxSheetCells): an .ods at the row limit, as LibreOffice writes it,
// spends some 120 bytes of markup on each cell.
struct ZipLimits {
    std::int64_t maxEntryBytes = std::int64_t(4) << 30;  // 4 GiB per part
    std::int64_t maxTotalBytes = std::int64_t(6) << 30;  // 6 GiB per workbook: a sheet and its shared strings
};

// A workbook's zip container opened read-only (libzip, ZIP_RDONLY: nothing is
// ever written, no temporary file is made). Errors are VelmoraError naming
// the file given as displayName.
class ZipArchive {
public:
    // Opens the file at path.
    static std::unique_ptr<ZipArchive> OpenFile(const QString& path, const ZipLimits& limits = {});
    // Opens a zip held in memory (the data must outlive the archive);
    // displayName names it in errors.
    static std::unique_ptr<ZipArchive> OpenBuffer(const QByteArray& data, const QString& displayName,
                                                  const ZipLimits& limits = {});
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    const QString& DisplayName() const { return displayName_; }
    const ZipLimits& Limits() const { return limits_; }

    // The entry's stored name as it is spelled in the archive when one
    // matches name (exactly, else regardless of case), or an empty text.
    QString FindEntry(const QString& name) const;
    bool HasEntry(const QString& name) const { return !FindEntry(name).isEmpty(); }
    // Reads a whole (small) entry within the limits.
    QByteArray ReadEntry(const QString& name, std::int64_t maxBytes = -1);

    // Sequential reading of one entry, counting what it inflates against
    // the limits.
    class Entry {
    public:
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        // Up to size bytes, 0 at the end; raises VelmoraError on damage or
        // past a limit.
        std::int64_t Read(char* data, std::int64_t size);
        const QString& Name() const { return name_; }

    private:
        friend class ZipArchive;
        Entry(ZipArchive& archive, zip_file* file, const QString& name, std::int64_t maxBytes);
        ZipArchive& archive_;
        zip_file* file_;
        QString name_;
        std::int64_t maxBytes_;
        std::int64_t read_ = 0;
    };
    std::unique_ptr<Entry> OpenEntry(const QString& name, std::int64_t maxBytes = -1);

    [[noreturn]] void Fail(const QString& reason) const;

private:
    ZipArchive(zip* archive, const QString& displayName, const ZipLimits& limits);
    zip* archive_;
    QString displayName_;
    ZipLimits limits_;
    std::int64_t totalRead_ = 0;
};
