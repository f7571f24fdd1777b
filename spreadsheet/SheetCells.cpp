#include "SheetCells.h"

#include <algorithm>
#include <utility>
#include <vector>

// Rows are kept in a vector sorted by row number, each with its cells sorted
// by column; Find is two binary searches. A cell costs its column and its
// CellValue (numbers carry no heap text; texts from a shared-string table
// share one QString buffer).
//
// Readers deliver cells in reading order, so Set almost always appends. A
// file may place rows or cells backwards, though, and inserting each in
// place would cost quadratic time on a hostile file; such cells are
// appended as they come and the order is restored once, on the next Find or
// CellCount (later values of the same cell win, empty values clear).
class SheetCells::Storage {
public:
    struct Cell {
        int column;
        CellValue value;
    };
    struct Row {
        int row;
        bool sorted = true;
        std::vector<Cell> cells;
    };

    std::vector<Row> rows;
    std::int64_t count = 0;  // exact while !dirty, else non-empty values set
    bool dirty = false;      // rows or cells out of order, or empty values kept

    void Set(int row, int column, CellValue&& value)
    {
        const bool empty = value.kind == CellValue::Kind::Empty;
        if (rows.empty() || rows.back().row < row) {
            if (empty && !dirty)
                return;  // nothing stored there to clear
            if (!rows.empty())
                rows.back().cells.shrink_to_fit();
            rows.push_back(Row{row, true, {}});
        } else if (rows.back().row != row) {
            rows.push_back(Row{row, true, {}});
            dirty = true;
        }
        Row& last = rows.back();
        std::vector<Cell>& cells = last.cells;
        if (!cells.empty() && cells.back().column == column && last.sorted && !dirty) {
            if (empty) {
                cells.pop_back();
                --count;
            } else {
                cells.back().value = std::move(value);
            }
            return;
        }
        if (empty && !dirty && last.sorted) {
            // Clearing a cell in an ordered sheet: look it up and drop it.
            auto it = std::lower_bound(cells.begin(), cells.end(), column,
                                       [](const Cell& c, int value) { return c.column < value; });
            if (it != cells.end() && it->column == column) {
                cells.erase(it);
                --count;
            }
            return;
        }
        if (!cells.empty() && cells.back().column >= column) {
            last.sorted = false;
            dirty = true;
        }
        if (empty)
            dirty = true;
        else
            ++count;
        cells.push_back(Cell{column, std::move(value)});
    }

    void Normalize()
    {
        if (!dirty)
            return;
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.row < b.row; });
        std::vector<Row> merged;
        merged.reserve(rows.size());
        for (Row& row : rows) {
            if (!merged.empty() && merged.back().row == row.row) {
                Row& target = merged.back();
                for (Cell& cell : row.cells)
                    target.cells.push_back(std::move(cell));
                target.sorted = false;
            } else {
                merged.push_back(std::move(row));
            }
        }
        count = 0;
        for (Row& row : merged) {
            if (!row.sorted) {
                // Stable: of two values for one cell the later one stays last.
                std::stable_sort(row.cells.begin(), row.cells.end(),
                                 [](const Cell& a, const Cell& b) { return a.column < b.column; });
                row.sorted = true;
            }
            bool clean = true;
            for (std::size_t i = 0; i < row.cells.size() && clean; ++i) {
                clean = row.cells[i].value.kind != CellValue::Kind::Empty &&
                        (i + 1 == row.cells.size() || row.cells[i + 1].column != row.cells[i].column);
            }
            if (clean) {
                count += static_cast<std::int64_t>(row.cells.size());
                continue;
            }
            std::vector<Cell> kept;
            kept.reserve(row.cells.size());
            for (std::size_t i = 0; i < row.cells.size(); ++i) {
                if (i + 1 < row.cells.size() && row.cells[i + 1].column == row.cells[i].column)
                    continue;  // overridden by a later value
                if (row.cells[i].value.kind != CellValue::Kind::Empty)
                    kept.push_back(std::move(row.cells[i]));
            }
            row.cells = std::move(kept);
            count += static_cast<std::int64_t>(row.cells.size());
        }
        merged.erase(std::remove_if(merged.begin(), merged.end(), [](const Row& r) { return r.cells.empty(); }),
                     merged.end());
        rows = std::move(merged);
        dirty = false;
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
    storage_->Set(row, column, std::move(value));
}

const CellValue* SheetCells::Find(int row, int column) const
{
    storage_->Normalize();
    const auto& rows = storage_->rows;
    auto r = std::lower_bound(rows.begin(), rows.end(), row,
                              [](const Storage::Row& entry, int value) { return entry.row < value; });
    if (r == rows.end() || r->row != row)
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
    storage_->Normalize();
    return storage_->count;
}
