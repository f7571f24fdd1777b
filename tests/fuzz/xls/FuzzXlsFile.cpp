// The whole input is an .xls file: compound file container and BIFF records.
#include "XlsFormatError.h"
#include "XlsWorkbook.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray file = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const SheetCells cells = ReadXlsFirstSheet(file);
        (void)cells.Find(1, 1);
    } catch (const XlsFormatError&) {
    }
    return 0;
}
