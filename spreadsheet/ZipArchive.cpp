/*
 * Opens a workbook's zip container read-only with libzip, from a file or from a buffer in memory.
 * It finds entries by name and streams their inflated bytes, counting them against ZipLimits.
 * OpenFile and OpenBuffer turn libzip's open error codes into a VelmoraError through
 * OpenFailureReason. OpenEntry finds the stored spelling with FindEntry, opens that entry and
 * gives the Entry its per-part limit. Each Entry::Read adds to the entry's own count and also to
 * the archive's shared totalRead_, so the total limit covers every part read through one archive.
 * ReadEntry runs the same reads in a loop for a whole entry.
 */
#include "ZipArchive.h"

#include "VelmoraError.h"

#include <QFile>

#include <algorithm>

#include <zip.h>

namespace {

// Builds a temporary zip_error_t to get libzip's message for a code; the text is copied into a
// QString before zip_error_fini releases the error.
QString ZipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// Codes that mean a damaged or cut-short container get fixed wording. Codes that mean the file
// could not be read at all carry libzip's own message. Any other code is reported as damage, with
// libzip's message.
QString OpenFailureReason(int code)
{
    switch (code) {
    case ZIP_ER_NOZIP:
        return QStringLiteral("it is not a readable zip container (damaged or cut short)");
    case ZIP_ER_INCONS:
        return QStringLiteral("its zip directory is inconsistent (damaged file)");
    case ZIP_ER_READ:
    case ZIP_ER_OPEN:
    case ZIP_ER_NOENT:
        return QStringLiteral("it cannot be read (%1)").arg(ZipErrorText(code));
    default:
        return QStringLiteral("the zip container is damaged (%1)").arg(ZipErrorText(code));
    }
}

}  // namespace

ZipArchive::ZipArchive(zip* archive, const QString& displayName, const ZipLimits& limits)
    : archive_(archive),
      displayName_(displayName),
      limits_(limits)
{
}

ZipArchive::~ZipArchive()
{
    // Read-only: discard never writes anything back.
    zip_discard(archive_);
}

std::unique_ptr<ZipArchive> ZipArchive::OpenFile(const QString& path, const ZipLimits& limits)
{
    int code = 0;
    // The path goes through QFile::encodeName, so libzip gets it in the file system's local
    // encoding; when the open fails, code holds libzip's reason.
    zip* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!archive)
        throw VelmoraError(QStringLiteral("Cannot open the workbook \"%1\": %2.").arg(path, OpenFailureReason(code)));
    return std::unique_ptr<ZipArchive>(new ZipArchive(archive, path, limits));
}

std::unique_ptr<ZipArchive> ZipArchive::OpenBuffer(const QByteArray& data, const QString& displayName,
                                                   const ZipLimits& limits)
{
    zip_error_t error;
    zip_error_init(&error);
    // The source points at data's bytes, and with a freep argument of 0 libzip does not free them,
    // so data must outlive the archive.
    zip_source_t* source =
        zip_source_buffer_create(data.constData(), static_cast<zip_uint64_t>(data.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        throw VelmoraError(QStringLiteral("Cannot open the workbook \"%1\": out of memory.").arg(displayName));
    }
    zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        const int code = zip_error_code_zip(&error);
        // When zip_open_from_source fails it leaves the source with the caller, so the source is
        // freed here; on success the archive owns it.
        zip_source_free(source);
        zip_error_fini(&error);
        throw VelmoraError(
            QStringLiteral("Cannot open the workbook \"%1\": %2.").arg(displayName, OpenFailureReason(code)));
    }
    zip_error_fini(&error);
    return std::unique_ptr<ZipArchive>(new ZipArchive(archive, displayName, limits));
}

void ZipArchive::Fail(const QString& reason) const
{
    throw VelmoraError(QStringLiteral("Cannot read the workbook \"%1\": %2.").arg(displayName_, reason));
}

QString ZipArchive::FindEntry(const QString& name) const
{
    const QByteArray utf8 = name.toUtf8();
    // Tries an exact match first, then a match that ignores case, then, for a name with a slash,
    // the case-blind search with backslashes: "xl/workbook.xml" may be found stored as
    // "XL\Workbook.xml". The spelling that is returned is the one the archive stores.
    zip_int64_t index = zip_name_locate(archive_, utf8.constData(), ZIP_FL_ENC_GUESS);
    if (index < 0)
        index = zip_name_locate(archive_, utf8.constData(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
    if (index < 0 && name.contains(u'/')) {
        // Some writers store Windows separators in entry names.
        const QByteArray backslashed = QString(name).replace(u'/', u'\\').toUtf8();
        index = zip_name_locate(archive_, backslashed.constData(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
    }
    if (index < 0)
        return {};
    const char* stored = zip_get_name(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    return stored ? QString::fromUtf8(stored) : QString();
}

std::unique_ptr<ZipArchive::Entry> ZipArchive::OpenEntry(const QString& name, std::int64_t maxBytes)
{
    const QString stored = FindEntry(name);
    if (stored.isEmpty())
        Fail(QStringLiteral("the part \"%1\" is missing").arg(name));
    // The stored spelling is located again, to get the index that zip_fopen_index needs.
    zip_int64_t index = zip_name_locate(archive_, stored.toUtf8().constData(), ZIP_FL_ENC_GUESS);
    zip_file* file = index < 0 ? nullptr : zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) {
        // After a failed open, the archive's last error separates encryption and unsupported
        // compression from other failures, and each gets its own reason.
        const int code = zip_error_code_zip(zip_get_error(archive_));
        if (code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD)
            Fail(QStringLiteral("the part \"%1\" is encrypted").arg(stored));
        if (code == ZIP_ER_COMPNOTSUPP)
            Fail(QStringLiteral("the part \"%1\" uses an unsupported compression method").arg(stored));
        Fail(QStringLiteral("the part \"%1\" cannot be opened (%2)")
                 .arg(stored, QString::fromLocal8Bit(zip_strerror(archive_))));
    }
    // A negative maxBytes means the caller sets no limit. Otherwise the smaller of the two limits
    // applies: a maxBytes of 1 MiB under a 4 GiB part limit gives 1 MiB.
    const std::int64_t limit = maxBytes < 0 ? limits_.maxEntryBytes : std::min(maxBytes, limits_.maxEntryBytes);
    return std::unique_ptr<Entry>(new Entry(*this, file, stored, limit));
}

QByteArray ZipArchive::ReadEntry(const QString& name, std::int64_t maxBytes)
{
    std::unique_ptr<Entry> entry = OpenEntry(name, maxBytes);
    QByteArray data;
    // Reads in 64 KiB chunks until Read returns 0. Each chunk passes Read's limit checks before it
    // is appended, so data never holds more than the entry's limit.
    char buffer[65536];
    for (;;) {
        const std::int64_t n = entry->Read(buffer, sizeof buffer);
        if (n == 0)
            break;
        data.append(buffer, static_cast<qsizetype>(n));
    }
    return data;
}

ZipArchive::Entry::Entry(ZipArchive& archive, zip_file* file, const QString& name, std::int64_t maxBytes)
    : archive_(archive),
      file_(file),
      name_(name),
      maxBytes_(maxBytes)
{
}

ZipArchive::Entry::~Entry()
{
    // Closing the libzip file here ties it to the Entry's lifetime; the Entry also keeps a
    // reference to its archive, which must stay open until then.
    zip_fclose(file_);
}

std::int64_t ZipArchive::Entry::Read(char* data, std::int64_t size)
{
    // Ask for one byte more than the limits allow, so that an entry that
    // would pass a limit is caught by what it really inflates.
    const std::int64_t entryRoom = maxBytes_ - read_ + 1;
    const std::int64_t totalRoom = archive_.limits_.maxTotalBytes - archive_.totalRead_ + 1;
    const std::int64_t want = std::min({size, entryRoom, totalRoom});
    // The request is clamped at zero, so a negative room can never become a huge unsigned count.
    const zip_int64_t n = zip_fread(file_, data, static_cast<zip_uint64_t>(std::max<std::int64_t>(want, 0)));
    if (n < 0) {
        archive_.Fail(QStringLiteral("the part \"%1\" is damaged (%2)")
                          .arg(name_, QString::fromLocal8Bit(zip_file_strerror(file_))));
    }
    read_ += n;
    archive_.totalRead_ += n;
    // With maxBytes_ at 100 and 100 bytes already read, entryRoom is 1. If one more byte arrives,
    // read_ becomes 101 and the part is refused. An entry of exactly 100 bytes gets 0 here instead
    // and passes.
    if (read_ > maxBytes_) {
        archive_.Fail(QStringLiteral("the part \"%1\" inflates to more than %2 bytes, more than this reader "
                                     "accepts (a damaged file or a zip bomb)")
                          .arg(name_)
                          .arg(maxBytes_));
    }
    // The total is shared by all entries of the archive, so two parts that each stay within
    // maxEntryBytes can still be refused together.
    if (archive_.totalRead_ > archive_.limits_.maxTotalBytes) {
        archive_.Fail(QStringLiteral("its parts inflate to more than %1 bytes in all, more than this reader "
                                     "accepts (a damaged file or a zip bomb)")
                          .arg(archive_.limits_.maxTotalBytes));
    }
    return n;
}
