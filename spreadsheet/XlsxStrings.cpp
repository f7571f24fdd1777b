#include "XlsxStrings.h"

#include <algorithm>

namespace {

constexpr qsizetype kMaxSharedStrings = 16'000'000;

}  // namespace

QString ReadStringItem(XmlPartReader& reader)
{
    QString text;
    reader.WalkElement([&](int) {
        if (reader.Is("rPh") || reader.Is("phoneticPr"))
            return XmlPartReader::Walk::Skip;
        if (!reader.Is("t"))
            return XmlPartReader::Walk::Descend;
        text += reader.ElementText();
        return XmlPartReader::Walk::Done;
    });
    return DecodeOoxmlEscapes(text);
}

void SharedStrings::Read(ZipArchive& archive, const QString& part, SheetCells& cells)
{
    if (part.isEmpty() || !archive.HasEntry(part))
        return;
    XmlPartReader reader(archive, part);
    reader.ReadAhead();  // the archive is not used elsewhere while the table is read
    reader.WalkDocument([&](int) {
        if (reader.Is("sst")) {
            Reserve(reader);
        } else if (reader.Is("si")) {
            Add(archive, cells.AddText(ReadStringItem(reader)));
            return XmlPartReader::Walk::Done;
        }
        return XmlPartReader::Walk::Descend;
    });
}

// The declared count only sizes the first allocation, and only up to a
// bound: it is not trusted.
void SharedStrings::Reserve(XmlPartReader& reader)
{
    bool ok = false;
    const qlonglong declared = reader.Attribute("uniqueCount").toLongLong(&ok);
    if (ok && declared > 0)
        starts_.reserve(static_cast<std::size_t>(std::min<qlonglong>(declared, 1 << 20)) + 1);
}

void SharedStrings::Add(ZipArchive& archive, SheetText text)
{
    if (Size() >= kMaxSharedStrings)
        archive.Fail(QStringLiteral("the shared string table holds more than %1 strings").arg(kMaxSharedStrings));
    if (starts_.empty())
        starts_.push_back(text.offset);
    starts_.push_back(text.offset + text.length);
}
