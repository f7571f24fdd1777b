#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <stdexcept>

// One cell's value as a workbook file stores it, before it is turned into text.
struct CellValue {
    enum class Kind : std::uint8_t { Empty, Text, Number, Date, Boolean, Error, Duration };
    // Text: the text. Error: the error's code as the workbook shows it ("#N/A").
    QString text;
    // Number: the value. Date: the serial day number counted from 1899-12-30
    // (a 1904-system workbook's serials already moved by 1462 days).
    // Duration: the elapsed time in days, as the workbook stores it.
    // Boolean: 1 or 0.
    double number = 0;
    Kind kind = Kind::Empty;
};

// Where one text lies in a sheet's text store (SheetCells::AddText).
struct SheetText {
    std::uint32_t offset;
    std::uint32_t length;
};

// Largest row and column a workbook file may address; the readers refuse
// anything beyond.
inline constexpr int kMaxSheetRows = 1048576;
inline constexpr int kMaxSheetColumns = 16384;

// Most text (as UTF-16) one sheet may hold, shared strings included: a
// sheet past it is refused rather than exhausting memory. A staff list
// holds a few MiB.
inline constexpr std::int64_t kMaxSheetTextBytes = std::int64_t(1) << 30;

// Most cells one sheet may hold: every row a workbook may have, with 16
// filled columns each (256 MiB of cells). The .xls format's own limit,
// 65,536 rows of 256 columns, is the same number of cells.
inline constexpr std::int64_t kMaxSheetCells = std::int64_t(kMaxSheetRows) * 16;

// What one sheet may hold before its reader refuses it. The defaults are
// the readers' own; a test sets smaller ones to see the refusal on a small
// file.
struct SheetLimits {
    std::int64_t maxTextBytes = kMaxSheetTextBytes;
    std::int64_t maxCells = kMaxSheetCells;
};

// Raised by SheetCells when a sheet would pass one of its limits; the
// reader that knows the file's name turns it into its own error.
class SheetLimitError : public std::runtime_error {
public:
    explicit SheetLimitError(const QString& reason);
    // What the file holds, for the reader's message.
    const QString& Reason() const { return reason_; }

private:
    QString reason_;
};

// The cells of one worksheet as a reader loaded them. Rows and columns count
// from 1. Texts are stored once, back to back, in the sheet's text store: a
// cell costs 16 bytes and its text's characters, a shared string's
// characters are stored once however many cells show it, and memory stays
// about the size of the text itself.
class SheetCells {
public:
    // AddText and Set raise SheetLimitError rather than take text past
    // limits.maxTextBytes (UTF-16 bytes in all); Set and SetText rather
    // than store more than limits.maxCells non-empty cells (a cell set
    // again counts again).
    explicit SheetCells(SheetLimits limits = {});
    ~SheetCells();
    SheetCells(SheetCells&&) noexcept;
    SheetCells& operator=(SheetCells&&) noexcept;

    // Stores the value; a text or error value's text is copied into the
    // text store. An Empty value clears the cell.
    void Set(int row, int column, const CellValue& value);
    // Stores a text once, for any number of cells to show.
    SheetText AddText(QStringView text);
    // A text or error cell showing a text already stored.
    void SetText(int row, int column, SheetText text, CellValue::Kind kind = CellValue::Kind::Text);
    // Raises SheetLimitError when count more cells would pass the cell
    // limit: a reader about to repeat cells many times refuses before it
    // stores any.
    void ExpectCells(std::int64_t count) const;

    // The cell, or nullptr when nothing was stored there. The value lives
    // in the sheet until the next Find.
    const CellValue* Find(int row, int column) const;
    // How many non-empty cells were stored.
    std::int64_t CellCount() const;
    // Bytes of text (UTF-16) stored.
    std::int64_t TextBytes() const;

private:
    class Storage;
    Storage* storage_;
};
