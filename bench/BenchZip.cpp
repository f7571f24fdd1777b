/*
 * Builds a zip archive with libzip whose entries come from generator callbacks instead of buffers.
 * Each Add wraps a generator in a heap GeneratedPart and registers it as a function source, and
 * libzip pulls the bytes through Callback only when Close writes the archive. Compression is set
 * per entry after adding: deflate at level 1, or stored. Any libzip failure ends the process
 * through Die.
 */
#include "BenchZip.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The state libzip's callback reads from: the generator and what it gave
// that libzip has not taken yet.
class GeneratedPart {
public:
    explicit GeneratedPart(BenchZip::Generator generator)
        : generator_(std::move(generator))
    {
    }

    // OPEN and CLOSE need no work because the generator is only read forward. STAT reports a
    // freshly initialised stat with no size known. Only reading is advertised, so libzip never
    // asks to seek.
    static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto* part = static_cast<GeneratedPart*>(state);
        switch (command) {
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_READ:
            return part->Read(static_cast<char*>(data), length);
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return 2 * sizeof(int);
        case ZIP_SOURCE_FREE:
            // The GeneratedPart allocated in Add is deleted here, when libzip drops the source.
            delete part;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_READABLE;
        default:
            return -1;
        }
    }

private:
    zip_int64_t Read(char* data, zip_uint64_t length)
    {
        // Refills until the unread bytes cover the request or the generator has finished, dropping
        // the consumed prefix first so pending_ never holds the whole part. E.g. with 100 bytes
        // unread and 4096 asked, the read prefix is erased, the generator appends a piece, and the
        // loop repeats while fewer than 4096 remain.
        while (pending_.size() - offset_ < length && more_) {
            pending_.erase(0, offset_);
            offset_ = 0;
            more_ = generator_(pending_);
        }
        // Fewer bytes than asked come back only after the generator has finished, and a return of
        // 0 ends the entry for libzip.
        const std::size_t n = std::min<std::size_t>(length, pending_.size() - offset_);
        std::memcpy(data, pending_.data() + offset_, n);
        offset_ += n;
        return static_cast<zip_int64_t>(n);
    }

    BenchZip::Generator generator_;
    std::string pending_;
    std::size_t offset_ = 0;
    bool more_ = true;
};

[[noreturn]] void Die(const QString& what, const char* reason)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(what), reason);
    std::exit(1);
}

}  // namespace

BenchZip::BenchZip(const QString& path)
    : path_(path)
{
    int error = 0;
    archive_ = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive_)
        Die(QStringLiteral("cannot create ") + path, "zip_open failed");
}

BenchZip::~BenchZip()
{
    // Close clears archive_, so only an archive that was never written is discarded here.
    if (archive_)
        zip_discard(archive_);
}

zip_int64_t BenchZip::Add(const char* name, Generator generator)
{
    zip_source_t* source =
        zip_source_function(archive_, GeneratedPart::Callback, new GeneratedPart(std::move(generator)));
    const zip_int64_t index = source ? zip_file_add(archive_, name, source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0)
        Die(QStringLiteral("cannot add %1 to %2").arg(QLatin1String(name), path_), zip_strerror(archive_));
    return index;
}

void BenchZip::AddPart(const char* name, Generator generator)
{
    const zip_int64_t index = Add(name, std::move(generator));
    zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
}

void BenchZip::AddStoredPart(const char* name, const std::string& text)
{
    const zip_int64_t index = Add(name, Fixed(text));
    zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
}

void BenchZip::Close()
{
    if (zip_close(archive_) != 0)
        Die(QStringLiteral("cannot write ") + path_, zip_strerror(archive_));
    // Cleared because zip_close has already freed the archive, so the destructor must not discard
    // it.
    archive_ = nullptr;
}

BenchZip::Generator BenchZip::Fixed(std::string text)
{
    // The whole text goes out on the first call, which already returns false; done keeps any later
    // call from appending it again.
    return [text = std::move(text), done = false](std::string& out) mutable {
        if (!done)
            out += text;
        done = true;
        return false;
    };
}
