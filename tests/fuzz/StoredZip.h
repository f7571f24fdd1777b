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
