#include "SheetCells.h"

#include <algorithm>
#include <utility>
#include <vector>

// Rows are kept in a vector sorted by row number, each with its cells sorted
// by column. Readers deliver cells in reading order, so Set almost always
// appends; Find is two binary searches. A cell costs its column and its
// CellValue (numbers carry no heap text; texts from a shared-string table
// share one QString buffer).
class SheetCells::Storage {
public:
    struct Cell {
        int column;
        CellValue value;
    };
    struct Row {
        int row;
        std::vector<Cell> cells;
    };

    std::vector<Row> rows;
    std::int64_t count = 0;

    Row* RowFor(int row, bool create)
    {
        if (!rows.empty() && rows.back().row == row)
            return &rows.back();
        if (rows.empty() || rows.back().row < row) {
            if (!create)
                return nullptr;
            if (!rows.empty())
                rows.back().cells.shrink_to_fit();
            rows.push_back(Row{row, {}});
            return &rows.back();
        }
        auto it = std::lower_bound(rows.begin(), rows.end(), row,
                                   [](const Row& r, int value) { return r.row < value; });
        if (it != rows.end() && it->row == row)
            return &*it;
        if (!create)
            return nullptr;
        return &*rows.insert(it, Row{row, {}});
    }
};

SheetCells::SheetCells() : storage_(new Storage) {}

SheetCells::~SheetCells()
{
    delete storage_;
}

SheetCells::SheetCells(SheetCells&& other) noexcept : storage_(other.storage_)
{
    other.storage_ = new Storage;
}

SheetCells& SheetCells::operator=(SheetCells&& other) noexcept
{
    std::swap(storage_, other.storage_);
    return *this;
}

void SheetCells::Set(int row, int column, CellValue value)
{
    if (value.kind == CellValue::Kind::Empty) {
        Storage::Row* r = storage_->RowFor(row, false);
        if (!r)
            return;
        auto it = std::lower_bound(r->cells.begin(), r->cells.end(), column,
                                   [](const Storage::Cell& c, int value) { return c.column < value; });
        if (it != r->cells.end() && it->column == column) {
            r->cells.erase(it);
            --storage_->count;
        }
        return;
    }
    Storage::Row* r = storage_->RowFor(row, true);
    std::vector<Storage::Cell>& cells = r->cells;
    if (cells.empty() || cells.back().column < column) {
        cells.push_back(Storage::Cell{column, std::move(value)});
        ++storage_->count;
        return;
    }
    auto it = std::lower_bound(cells.begin(), cells.end(), column,
                               [](const Storage::Cell& c, int value) { return c.column < value; });
    if (it != cells.end() && it->column == column) {
        it->value = std::move(value);
        return;
    }
    cells.insert(it, Storage::Cell{column, std::move(value)});
    ++storage_->count;
}

const CellValue* SheetCells::Find(int row, int column) const
{
    Storage::Row* r = storage_->RowFor(row, false);
    if (!r)
        return nullptr;
    const auto& cells = r->cells;
    auto it = std::lower_bound(cells.begin(), cells.end(), column,
                               [](const Storage::Cell& c, int value) { return c.column < value; });
    if (it == cells.end() || it->column != column)
        return nullptr;
    return &it->value;
}

std::int64_t SheetCells::CellCount() const
{
    return storage_->count;
}
