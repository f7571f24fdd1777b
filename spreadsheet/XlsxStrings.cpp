#include "XlsxStrings.h"

#include <algorithm>

namespace {

// As many strings as a sheet may show cells: a table past it is refused
// before its strings' 4 bytes each add up.
constexpr qsizetype kMaxSharedStrings = kMaxSheetCells;

}  // namespace

void ReadStringItem(XmlPartReader& reader, QString& text)
{
    using Walk = XmlPartReader::Walk;
    text.resize(0);  // keeps its capacity
    reader.WalkElement([&](int) {
        if (reader.Is("rPh") || reader.Is("phoneticPr"))
            return Walk::Skip;
        if (!reader.Is("t"))
            return Walk::Descend;
        reader.WalkElement([](int) { return Walk::Descend; }, [&](int) { reader.AppendText(text); });
        return Walk::Done;
    });
    text = DecodeOoxmlEscapes(text);  // the same string, unless it has escapes
}

void SharedStrings::Read(ZipArchive& archive, const QString& part, SheetCells& cells)
{
    if (part.isEmpty() || !archive.HasEntry(part))
        return;
    XmlPartReader reader(archive, part);
    reader.ReadAhead();  // the archive is not used elsewhere while the table is read
    QString text;
    reader.WalkDocument([&](int) {
        if (reader.Is("sst")) {
            Reserve(reader);
        } else if (reader.Is("si")) {
            ReadStringItem(reader, text);
            Add(archive, cells.AddText(text));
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
