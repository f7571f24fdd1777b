// The whole input is a .xlsx file.
#include "FuzzSupport.h"
#include "XlsxReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray workbook =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    FuzzLoad(workbook, [](ZipArchive& archive) { return LoadXlsxFirstSheet(archive); });
    return 0;
}
