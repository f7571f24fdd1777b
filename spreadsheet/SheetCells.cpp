#include "SheetCells.h"

#include "HugePageMemory.h"
#include "TextArena.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>


// Cells live in large chunks, in row and then column order, with a sorted
// index of rows (row number, where its cells start, how many); Find tries
// the row after the last one found and the column's likely slot, else two
// binary searches (so it is not for several threads at once). A cell is 16
// plain bytes: its column, its kind and either its number or where its text
// lies in the sheet's text arena. No cell owns memory of its own.
//
// Readers deliver cells in reading order, so Set almost always appends. A
// file may place rows or cells backwards, though, and inserting each in
// place would cost quadratic time on a hostile file; such cells are kept
// aside as they come and the order is restored once, on the next Find or
// CellCount (later values of the same cell win, empty values clear).

namespace {

QString TextLimitReason(std::int64_t maxTextBytes)
{
    return QStringLiteral("its first worksheet holds more than %1 MiB of text, more than this reader loads")
        .arg(maxTextBytes >> 20);
}

QString CellLimitReason(std::int64_t maxCells)
{
    return QStringLiteral("its first worksheet holds more than %1 cells, more than this reader loads").arg(maxCells);
}

}  // namespace

SheetLimitError::SheetLimitError(const QString& reason)
    : std::runtime_error(reason.toStdString()),
      reason_(reason)
{
}

class SheetCells::Storage {
public:
    explicit Storage(SheetLimits limits)
        : limits(limits)
    {
    }

    struct Cell {
        union Payload {
            double number;
            SheetText text;
        } payload;
        int column;
        CellValue::Kind kind;
    };
    static_assert(sizeof(Cell) == 16, "a cell should take 16 bytes");
    struct Row {
        int row;
        std::uint32_t chunk;
        std::uint32_t first;  // index in the chunk
        std::uint32_t count;
    };
    struct Loose {
        int row;
        Cell cell;
    };

    // A run of cells in one block of memory. A sheet's first block is a
    // small heap block; the rest are huge-page memory (HugePageMemory.h).
    class Chunk {
    public:
        explicit Chunk(std::size_t minCells, bool large)
        {
            std::size_t bytes = std::max<std::size_t>(minCells, 1) * sizeof(Cell);
            if (large) {
                bytes = HugePageSpan(bytes);
                memory_ = MapHugePageMemory(bytes);
                mapped_ = bytes;
            } else {
                memory_ = ::operator new (bytes, std::align_val_t{alignof(Cell)});
            }
            cells_ = static_cast<Cell*>(memory_);
            capacity_ = bytes / sizeof(Cell);
        }
        ~Chunk()
        {
            if (mapped_)
                UnmapHugePageMemory(memory_, mapped_);
            else
                ::operator delete (memory_, std::align_val_t{alignof(Cell)});
        }
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        std::size_t size() const { return size_; }
        std::size_t capacity() const { return capacity_; }
        Cell* data() const { return cells_; }
        Cell& operator[](std::size_t i) const { return cells_[i]; }
        void push_back(const Cell& cell) { cells_[size_++] = cell; }
        void Truncate(std::size_t size) { size_ = std::min(size_, size); }

    private:
        void* memory_ = nullptr;
        std::size_t mapped_ = 0;  // bytes mapped, 0 for a heap block
        Cell* cells_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    static constexpr std::size_t kFirstChunkCells = 4096;

    // Where the last Find found its row: reading goes row by row, so the
    // next Find mostly asks for the same row or the one after.
    std::size_t hint = 0;
    // What the last Find gave.
    CellValue found;

    const SheetLimits limits;
    TextArena texts;
    std::vector<std::unique_ptr<Chunk>> chunks;
    std::vector<Row> rows;
    std::vector<Loose> loose;   // cells that came out of order, in arrival order
    std::int64_t count = 0;     // cells in chunks (exact while loose is empty)
    std::int64_t accepted = 0;  // non-empty cells set, for the cell limit

    SheetText AddText(QStringView text)
    {
        SheetText stored{0, static_cast<std::uint32_t>(text.size())};
        if (!texts.Append(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()),
                          limits.maxTextBytes, stored.offset))
            throw SheetLimitError(TextLimitReason(limits.maxTextBytes));
        return stored;
    }

    void Append(int row, const Cell& cell)
    {
        if (rows.empty() || rows.back().row != row) {
            // A row never straddles two chunks, so its cells stay contiguous.
            if (chunks.empty() || chunks.back()->size() == chunks.back()->capacity())
                NewChunk(1);
            rows.push_back(Row{row, static_cast<std::uint32_t>(chunks.size() - 1),
                               static_cast<std::uint32_t>(chunks.back()->size()), 0});
        }
        Row& last = rows.back();
        Chunk* chunk = chunks[last.chunk].get();
        if (chunk->size() == chunk->capacity()) {
            // The row outgrew its chunk: move it to a fresh one large enough.
            NewChunk(2 * (static_cast<std::size_t>(last.count) + 1));
            Chunk* fresh = chunks.back().get();
            for (std::uint32_t i = 0; i < last.count; ++i)
                fresh->push_back((*chunk)[last.first + i]);
            chunk->Truncate(last.first);
            last.chunk = static_cast<std::uint32_t>(chunks.size() - 1);
            last.first = 0;
            chunk = fresh;
        }
        chunk->push_back(cell);
        ++last.count;
        ++count;
    }

    void NewChunk(std::size_t minCells)
    {
        const bool first = chunks.empty();
        chunks.push_back(std::make_unique<Chunk>(first ? std::max(minCells, kFirstChunkCells) : minCells, !first));
    }

    Cell* LastCellOf(const Row& row) const
    {
        return row.count == 0 ? nullptr : &(*chunks[row.chunk])[row.first + row.count - 1];
    }

    void ExpectCells(std::int64_t more) const
    {
        if (more > limits.maxCells - accepted)
            throw SheetLimitError(CellLimitReason(limits.maxCells));
    }

    void Set(int row, const Cell& cell)
    {
        const bool empty = cell.kind == CellValue::Kind::Empty;
        if (!empty) {
            ExpectCells(1);
            ++accepted;
        }
        if (loose.empty()) {
            const Row* last = rows.empty() ? nullptr : &rows.back();
            if (!last || last->row < row) {
                if (!empty)
                    Append(row, cell);
                return;
            }
            if (last->row == row) {
                Cell* lastCell = LastCellOf(*last);
                if (lastCell && lastCell->column < cell.column) {
                    if (!empty)
                        Append(row, cell);
                    return;
                }
                if (lastCell && lastCell->column == cell.column && !empty) {
                    *lastCell = cell;
                    return;
                }
            }
        }
        loose.push_back(Loose{row, cell});
    }

    // Merges the loose cells into the ordered storage.
    void Normalize()
    {
        if (loose.empty())
            return;
        std::vector<Loose> all;
        all.reserve(static_cast<std::size_t>(count) + loose.size());
        for (const Row& row : rows) {
            const Chunk& chunk = *chunks[row.chunk];
            for (std::uint32_t i = 0; i < row.count; ++i)
                all.push_back(Loose{row.row, chunk[row.first + i]});
        }
        chunks.clear();
        rows.clear();
        count = 0;
        all.insert(all.end(), loose.begin(), loose.end());
        loose.clear();
        loose.shrink_to_fit();
        // Stable: of several values for one cell the last set stays last.
        std::stable_sort(all.begin(), all.end(), [](const Loose& a, const Loose& b) {
            return a.row != b.row ? a.row < b.row : a.cell.column < b.cell.column;
        });
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i + 1 < all.size() && all[i + 1].row == all[i].row && all[i + 1].cell.column == all[i].cell.column)
                continue;
            if (all[i].cell.kind != CellValue::Kind::Empty)
                Append(all[i].row, all[i].cell);
        }
    }

    const Cell* FindCell(int row, int column)
    {
        Normalize();
        const Row* r = FindRow(row);
        if (!r || r->count == 0)
            return nullptr;
        const Cell* begin = chunks[r->chunk]->data() + r->first;
        const Cell* end = begin + r->count;
        // Columns of a staff list are few and mostly contiguous: column c is
        // usually at index c - first column.
        const std::ptrdiff_t guess = static_cast<std::ptrdiff_t>(column) - begin->column;
        if (guess >= 0 && guess < end - begin && begin[guess].column == column)
            return begin + guess;
        const Cell* it =
            std::lower_bound(begin, end, column, [](const Cell& c, int value) { return c.column < value; });
        return it == end || it->column != column ? nullptr : it;
    }

    const Row* FindRow(int row)
    {
        if (hint < rows.size() && rows[hint].row == row)
            return &rows[hint];
        if (hint + 1 < rows.size() && rows[hint + 1].row == row)
            return &rows[++hint];
        auto it = std::lower_bound(rows.begin(), rows.end(), row,
                                   [](const Row& entry, int value) { return entry.row < value; });
        if (it == rows.end() || it->row != row)
            return nullptr;
        hint = static_cast<std::size_t>(it - rows.begin());
        return &*it;
    }

    static bool HasText(CellValue::Kind kind)
    {
        return kind == CellValue::Kind::Text || kind == CellValue::Kind::Error;
    }

    const CellValue* Materialize(const Cell& cell)
    {
        found.kind = cell.kind;
        if (HasText(cell.kind)) {
            found.number = 0;
            found.text = QString(reinterpret_cast<const QChar*>(texts.At(cell.payload.text.offset)),
                                 static_cast<qsizetype>(cell.payload.text.length));
        } else {
            found.number = cell.payload.number;
            found.text = QString();
        }
        return &found;
    }
};

SheetCells::SheetCells(SheetLimits limits)
    : storage_(new Storage(limits))
{
}

SheetCells::~SheetCells()
{
    delete storage_;
}

SheetCells::SheetCells(SheetCells&& other) noexcept
    : storage_(other.storage_)
{
    other.storage_ = new Storage(storage_->limits);
}

SheetCells& SheetCells::operator=(SheetCells&& other) noexcept
{
    std::swap(storage_, other.storage_);
    return *this;
}

void SheetCells::Set(int row, int column, const CellValue& value)
{
    if (Storage::HasText(value.kind)) {
        SetText(row, column, AddText(value.text), value.kind);
        return;
    }
    Storage::Cell cell{};
    cell.payload.number = value.number;
    cell.column = column;
    cell.kind = value.kind;
    storage_->Set(row, cell);
}

SheetText SheetCells::AddText(QStringView text)
{
    return storage_->AddText(text);
}

void SheetCells::SetText(int row, int column, SheetText text, CellValue::Kind kind)
{
    Storage::Cell cell{};
    cell.payload.text = text;
    cell.column = column;
    cell.kind = kind;
    storage_->Set(row, cell);
}

void SheetCells::ExpectCells(std::int64_t count) const
{
    storage_->ExpectCells(count);
}

const CellValue* SheetCells::Find(int row, int column) const
{
    const Storage::Cell* cell = storage_->FindCell(row, column);
    return cell ? storage_->Materialize(*cell) : nullptr;
}

std::int64_t SheetCells::CellCount() const
{
    storage_->Normalize();
    return storage_->count;
}

std::int64_t SheetCells::TextBytes() const
{
    return storage_->texts.Bytes();
}
