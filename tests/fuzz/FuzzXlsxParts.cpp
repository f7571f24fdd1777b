// The input is the XML of a workbook's parts separated by NUL bytes, in the
// order of kParts; missing parts are left out. They are packed into a stored
// zip, so the fuzzer mutates XML rather than deflated bytes.
#include "FuzzSupport.h"
#include "StoredZip.h"
#include "XlsxReader.h"

namespace {

const char* const kParts[] = {
    "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",       "xl/styles.xml",
    "xl/workbook.xml",          "xl/_rels/workbook.xml.rels",
};

const QByteArray kRootRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
const QByteArray kWorkbook =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
const QByteArray kWorkbookRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "sharedStrings\" Target=\"sharedStrings.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "styles\" Target=\"styles.xml\"/></Relationships>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> pieces =
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).split('\0');
    std::vector<std::pair<QByteArray, QByteArray>> entries;
    entries.emplace_back("_rels/.rels", kRootRels);
    for (int i = 0; i < 5; ++i) {
        if (i < pieces.size())
            entries.emplace_back(kParts[i], pieces[i]);
        else if (i == 3)
            entries.emplace_back(kParts[i], kWorkbook);
        else if (i == 4)
            entries.emplace_back(kParts[i], kWorkbookRels);
    }
    FuzzLoad(StoredZip(entries), [](ZipArchive& archive) { return LoadXlsxFirstSheet(archive); });
    return 0;
}
