// The input is a workbook stream (BIFF records) without its container, so
// that mutations reach the records instead of breaking the sector chains.
// The first byte picks BIFF8 ("Workbook") or BIFF5 ("Book") reading.
#include "XlsFormatError.h"
#include "XlsWorkbook.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool bookStream = (data[0] & 1) != 0;
    const QByteArray stream =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    try {
        const SheetCells cells = ReadXlsWorkbookStream(stream, bookStream);
        (void)cells.Find(1, 1);
    } catch (const XlsFormatError&) {
    }
    return 0;
}
