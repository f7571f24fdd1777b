#include "SheetCells.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <memory>
#include <utility>
#include <vector>

#include <sys/mman.h>

// Cells live in large chunks, in row and then column order, with a sorted
// index of rows (row number, where its cells start, how many); Find tries
// the row after the last one found and the column's likely slot, else two
// binary searches (so it is not for several threads at once). A cell costs its column and its CellValue (numbers carry
// no heap text; texts from a shared-string table share one QString buffer),
// and a sheet costs a handful of allocations rather than one per row.
//
// Readers deliver cells in reading order, so Set almost always appends. A
// file may place rows or cells backwards, though, and inserting each in
// place would cost quadratic time on a hostile file; such cells are kept
// aside as they come and the order is restored once, on the next Find or
// CellCount (later values of the same cell win, empty values clear).
class SheetCells::Storage {
public:
    // The column sits in the tail padding of CellValue (not a POD type, so
    // the Itanium C++ ABI lets a derived class reuse that padding): a cell
    // costs 40 bytes, not 48, which for a million-cell sheet is 8 MB of
    // memory and page faults less.
    struct Cell : CellValue {
        int column;
    };
    static_assert(sizeof(void*) != 8 || sizeof(Cell) == 40, "a cell's column should share its value's padding");
    struct Row {
        int row;
        std::uint32_t chunk;
        std::uint32_t first;  // index in the chunk
        std::uint32_t count;
    };
    struct Loose {
        int row;
        int column;
        CellValue value;
    };

    // A run of cells in one block of memory. A sheet's first block is a
    // small heap block; the rest are 2 MiB blocks mapped on their own and
    // offered to the kernel for huge pages: a large sheet then costs a few
    // dozen page faults rather than ten thousand, and those faults were a
    // quarter of the reading time on a virtual machine.
    class Chunk {
    public:
        explicit Chunk(std::size_t minCells, bool large)
        {
            std::size_t bytes = std::max<std::size_t>(minCells, 1) * sizeof(Cell);
            if (large) {
                bytes = (bytes + kBlock - 1) / kBlock * kBlock;
                memory_ = MapAligned(bytes);
                mapped_ = bytes;
            } else {
                memory_ = ::operator new(bytes, std::align_val_t{alignof(Cell)});
            }
            cells_ = static_cast<Cell*>(memory_);
            capacity_ = bytes / sizeof(Cell);
        }
        ~Chunk()
        {
            Truncate(0);
            if (mapped_)
                munmap(memory_, mapped_);
            else
                ::operator delete(memory_, std::align_val_t{alignof(Cell)});
        }
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        std::size_t size() const { return size_; }
        std::size_t capacity() const { return capacity_; }
        Cell* data() const { return cells_; }
        Cell& operator[](std::size_t i) const { return cells_[i]; }
        void push_back(Cell&& cell)
        {
            new (cells_ + size_) Cell(std::move(cell));
            ++size_;
        }
        void Truncate(std::size_t size)
        {
            while (size_ > size)
                cells_[--size_].~Cell();
        }

    private:
        static constexpr std::size_t kBlock = std::size_t(2) << 20;

        // A mapping of bytes (a multiple of kBlock) starting on a kBlock
        // boundary, so that huge pages can back all of it.
        static void* MapAligned(std::size_t bytes)
        {
            const std::size_t span = bytes + kBlock;
            void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED)
                throw std::bad_alloc();
            const auto start = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t aligned = (start + kBlock - 1) / kBlock * kBlock;
            if (aligned > start)
                munmap(raw, aligned - start);
            const std::uintptr_t tail = start + span - (aligned + bytes);
            if (tail > 0)
                munmap(reinterpret_cast<void*>(aligned + bytes), tail);
            void* memory = reinterpret_cast<void*>(aligned);
            // Advice only: without huge pages the block works the same.
            madvise(memory, bytes, MADV_HUGEPAGE);
            return memory;
        }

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

    std::vector<std::unique_ptr<Chunk>> chunks;
    std::vector<Row> rows;
    std::vector<Loose> loose;  // cells that came out of order, in arrival order
    std::int64_t count = 0;    // cells in chunks (exact while loose is empty)

    void Append(int row, int column, CellValue&& value)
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
                fresh->push_back(std::move((*chunk)[last.first + i]));
            chunk->Truncate(last.first);
            last.chunk = static_cast<std::uint32_t>(chunks.size() - 1);
            last.first = 0;
            chunk = fresh;
        }
        chunk->push_back(Cell{std::move(value), column});
        ++last.count;
        ++count;
    }

    void NewChunk(std::size_t minCells)
    {
        const bool first = chunks.empty();
        chunks.push_back(std::make_unique<Chunk>(first ? std::max(minCells, kFirstChunkCells) : minCells, !first));
    }

    const Cell* LastCellOf(const Row& row) const
    {
        return row.count == 0 ? nullptr : &(*chunks[row.chunk])[row.first + row.count - 1];
    }

    void Set(int row, int column, CellValue&& value)
    {
        const bool empty = value.kind == CellValue::Kind::Empty;
        if (loose.empty()) {
            const Row* last = rows.empty() ? nullptr : &rows.back();
            if (!last || last->row < row) {
                if (!empty)
                    Append(row, column, std::move(value));
                return;
            }
            if (last->row == row) {
                Cell* lastCell = const_cast<Cell*>(LastCellOf(*last));
                if (lastCell && lastCell->column < column) {
                    if (!empty)
                        Append(row, column, std::move(value));
                    return;
                }
                if (lastCell && lastCell->column == column && !empty) {
                    static_cast<CellValue&>(*lastCell) = std::move(value);
                    return;
                }
            }
        }
        loose.push_back(Loose{row, column, std::move(value)});
    }

    // Merges the loose cells into the ordered storage.
    void Normalize()
    {
        if (loose.empty())
            return;
        std::vector<Loose> all;
        all.reserve(static_cast<std::size_t>(count) + loose.size());
        for (const Row& row : rows) {
            Chunk& chunk = *chunks[row.chunk];
            for (std::uint32_t i = 0; i < row.count; ++i) {
                Cell& cell = chunk[row.first + i];
                all.push_back(Loose{row.row, cell.column, std::move(static_cast<CellValue&>(cell))});
            }
        }
        chunks.clear();
        rows.clear();
        count = 0;
        for (Loose& cell : loose)
            all.push_back(std::move(cell));
        loose.clear();
        loose.shrink_to_fit();
        // Stable: of several values for one cell the last set stays last.
        std::stable_sort(all.begin(), all.end(), [](const Loose& a, const Loose& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i + 1 < all.size() && all[i + 1].row == all[i].row && all[i + 1].column == all[i].column)
                continue;
            if (all[i].value.kind != CellValue::Kind::Empty)
                Append(all[i].row, all[i].column, std::move(all[i].value));
        }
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
    std::size_t& hint = storage_->hint;
    const Storage::Row* r = nullptr;
    if (hint < rows.size() && rows[hint].row == row) {
        r = &rows[hint];
    } else if (hint + 1 < rows.size() && rows[hint + 1].row == row) {
        r = &rows[++hint];
    } else {
        auto it = std::lower_bound(rows.begin(), rows.end(), row,
                                   [](const Storage::Row& entry, int value) { return entry.row < value; });
        if (it == rows.end() || it->row != row)
            return nullptr;
        hint = static_cast<std::size_t>(it - rows.begin());
        r = &*it;
    }
    if (r->count == 0)
        return nullptr;
    const Storage::Cell* begin = storage_->chunks[r->chunk]->data() + r->first;
    const Storage::Cell* end = begin + r->count;
    // Columns of a staff list are few and mostly contiguous: column c is
    // usually at index c - first column.
    const std::ptrdiff_t guess = static_cast<std::ptrdiff_t>(column) - begin->column;
    if (guess >= 0 && guess < end - begin && begin[guess].column == column)
        return begin + guess;
    const Storage::Cell* it = std::lower_bound(begin, end, column,
                                               [](const Storage::Cell& c, int value) { return c.column < value; });
    if (it == end || it->column != column)
        return nullptr;
    return it;
}

std::int64_t SheetCells::CellCount() const
{
    storage_->Normalize();
    return storage_->count;
}
