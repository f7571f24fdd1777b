#pragma once

#include <QString>

#include <cstdint>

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
    // Last, so that a sheet's storage can put a cell's column into the
    // padding after it.
    Kind kind = Kind::Empty;
};

// The cells of one worksheet as a reader loaded them. Rows and columns count
// from 1.
class SheetCells {
public:
    SheetCells();
    ~SheetCells();
    SheetCells(SheetCells&&) noexcept;
    SheetCells& operator=(SheetCells&&) noexcept;

    void Set(int row, int column, CellValue value);
    // The cell, or nullptr when nothing was stored there.
    const CellValue* Find(int row, int column) const;
    // How many non-empty cells were stored.
    std::int64_t CellCount() const;

private:
    class Storage;
    Storage* storage_;
};
