#pragma once

#include "SheetCells.h"
#include "XmlPartReader.h"
#include "ZipArchive.h"

#include <QString>

#include <cstdint>
#include <vector>

// The text of a string item (<si> or <is>) at its start element: its <t>
// and rich-text runs' <t>, without phonetic runs (<rPh>) that only annotate
// the reading, "_xHHHH_" escapes decoded, into text (what it held is
// replaced; a buffer reused item after item costs no allocation).
void ReadStringItem(XmlPartReader& reader, QString& text);

// The shared string table. Its texts lie back to back in the sheet's text
// store (each stored once, however many cells show it), so the table keeps
// only where each begins: 4 bytes a string.
class SharedStrings {
public:
    qsizetype Size() const { return starts_.empty() ? 0 : static_cast<qsizetype>(starts_.size()) - 1; }
    SheetText At(qsizetype index) const
    {
        const auto i = static_cast<std::size_t>(index);
        return SheetText{starts_[i], starts_[i + 1] - starts_[i]};
    }

    // Reads the table of the part (nothing when part is empty or
    // missing), its texts into cells' text store.
    void Read(ZipArchive& archive, const QString& part, SheetCells& cells);

private:
    void Reserve(XmlPartReader& reader);
    void Add(ZipArchive& archive, SheetText text);

    std::vector<std::uint32_t> starts_;  // and, last, the end of the last string
};
