#pragma once

// Builds an uncompressed ("stored") zip in memory, so that fuzz targets can
// mutate the XML parts of a workbook directly instead of deflated bytes.

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

#include <zlib.h>

inline void AppendLe(QByteArray& out, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline QByteArray StoredZip(const std::vector<std::pair<QByteArray, QByteArray>>& entries)
{
    QByteArray out;
    QByteArray directory;
    for (const auto& [name, data] : entries) {
        const quint32 offset = static_cast<quint32>(out.size());
        const quint32 crc = static_cast<quint32>(
            crc32(0, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
        const auto size = static_cast<quint32>(data.size());
        AppendLe(out, 0x04034b50, 4);
        AppendLe(out, 20, 2);  // version needed
        AppendLe(out, 0, 2);   // flags
        AppendLe(out, 0, 2);   // stored
        AppendLe(out, 0, 4);   // time, date
        AppendLe(out, crc, 4);
        AppendLe(out, size, 4);
        AppendLe(out, size, 4);
        AppendLe(out, static_cast<quint32>(name.size()), 2);
        AppendLe(out, 0, 2);
        out += name;
        out += data;

        AppendLe(directory, 0x02014b50, 4);
        AppendLe(directory, 20, 2);
        AppendLe(directory, 20, 2);
        AppendLe(directory, 0, 2);
        AppendLe(directory, 0, 2);
        AppendLe(directory, 0, 4);
        AppendLe(directory, crc, 4);
        AppendLe(directory, size, 4);
        AppendLe(directory, size, 4);
        AppendLe(directory, static_cast<quint32>(name.size()), 2);
        AppendLe(directory, 0, 2);  // extra
        AppendLe(directory, 0, 2);  // comment
        AppendLe(directory, 0, 2);  // disk
        AppendLe(directory, 0, 2);  // internal attributes
        AppendLe(directory, 0, 4);  // external attributes
        AppendLe(directory, offset, 4);
        directory += name;
    }
    const quint32 directoryOffset = static_cast<quint32>(out.size());
    out += directory;
    AppendLe(out, 0x06054b50, 4);
    AppendLe(out, 0, 2);
    AppendLe(out, 0, 2);
    AppendLe(out, static_cast<quint32>(entries.size()), 2);
    AppendLe(out, static_cast<quint32>(entries.size()), 2);
    AppendLe(out, static_cast<quint32>(directory.size()), 4);
    AppendLe(out, directoryOffset, 4);
    AppendLe(out, 0, 2);
    return out;
}

// The SpreadsheetML namespace declaration, for parts built by hand.
inline const QByteArray SpreadsheetNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";

// A stored .xlsx of one sheet (sheetXml, the whole worksheet part) and one
// further part of the workbook: `relation` names its relationship type
// ("sharedStrings", "styles") and partXml is its content.
inline QByteArray OneSheetXlsx(const QByteArray& sheetXml, const QByteArray& relation, const QByteArray& partXml)
{
    const QByteArray rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    return StoredZip({
        {"xl/workbook.xml", "<workbook " + SpreadsheetNs + " xmlns:r=\"" + rel
                                + "\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\""
             + rel + "/worksheet\" Target=\"sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel + "/" + relation
             + "\" Target=\"part2.xml\"/></Relationships>"},
        {"xl/part2.xml", partXml},
        {"xl/sheet1.xml", sheetXml},
    });
}
