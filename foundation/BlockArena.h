#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Append-only storage for the many small pieces a run keeps while it reads
// its source (directory entries, source records): blocks of at least
// MinBlockElements, never moved once written, so a place stays valid until
// Clear. A piece lies whole in one block.
//
// The workbook readers' TextArena is a different tool on purpose: one
// contiguous mapping grown by remapping, addressed by a 32-bit offset per
// cell, bounded by the sheet's text limit.
template <typename T, std::size_t MinBlockElements = std::size_t{1} << 20>
class BlockArena {
public:
    struct Place {
        std::uint32_t Block = 0;
        std::uint32_t Offset = 0;
    };

    // Room for count elements (at most 2^32 - 1: the caller checks), at
    // place.
    T* Reserve(std::size_t count, Place& place)
    {
        if (blocks_.empty() || blocks_.back()->capacity - blocks_.back()->used < count)
            blocks_.push_back(std::make_unique<Block>(std::max(MinBlockElements, count)));
        Block& last = *blocks_.back();
        place.Block = static_cast<std::uint32_t>(blocks_.size() - 1);
        place.Offset = static_cast<std::uint32_t>(last.used);
        last.used += count;
        return last.elements.get() + place.Offset;
    }

    const T* At(Place place) const { return blocks_[place.Block]->elements.get() + place.Offset; }

    // Bytes held by the blocks, used or not.
    std::size_t CapacityBytes() const
    {
        std::size_t total = 0;
        for (const auto& block : blocks_)
            total += block->capacity * sizeof(T);
        return total;
    }

    void Clear() { blocks_.clear(); }

private:
    struct Block {
        explicit Block(std::size_t capacity)
            : elements(new T[capacity]),
              capacity(capacity)
        {
        }
        std::unique_ptr<T[]> elements;
        std::size_t capacity;
        std::size_t used = 0;
    };

    std::vector<std::unique_ptr<Block>> blocks_;
};
