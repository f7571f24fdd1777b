// The input is an .ods file's content.xml, packed into a stored zip.
#include "FuzzSupport.h"
#include "OdsReader.h"
#include "StoredZip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::pair<QByteArray, QByteArray>> entries;
    entries.emplace_back("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
    entries.emplace_back("content.xml", QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    FuzzLoad(StoredZip(entries), [](ZipArchive& archive) { return LoadOdsFirstSheet(archive); });
    return 0;
}
