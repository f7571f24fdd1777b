#pragma once

#include <QString>

#include <zip.h>
#include <functional>
#include <string>

// Writes zip containers whose parts a generator produces a piece at a time,
// so that a workbook of a million rows is written without any part sitting
// in memory whole. Deflate level 1: the benches read the files, they do
// not ship them.
class BenchZip {
public:
    // Appends the next piece of the part to out; returns false once the
    // part is complete.
    using Generator = std::function<bool(std::string& out)>;

    // Creates (or truncates) the file; exits the program with a message when
    // it cannot.
    explicit BenchZip(const QString& path);
    ~BenchZip();
    BenchZip(const BenchZip&) = delete;
    BenchZip& operator=(const BenchZip&) = delete;

    void AddPart(const char* name, Generator generator);
    // A part stored uncompressed, as OpenDocument wants its mimetype.
    void AddStoredPart(const char* name, const std::string& text);
    // Writes the container; the parts are generated now.
    void Close();

    // A generator of a fixed text.
    static Generator Fixed(std::string text);

private:
    zip_int64_t Add(const char* name, Generator generator);

    QString path_;
    zip_t* archive_ = nullptr;
};
