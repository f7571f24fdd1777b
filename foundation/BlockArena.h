#pragma once

#include "HugePageMemory.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

// Append-only storage for the many small pieces a run keeps while it reads
// its source (directory entries, source records): blocks of at least
// MinBlockElements, never moved once written, so a place stays valid until
// Clear. A piece lies whole in one block. The blocks are huge-page memory
// (HugePageMemory.h), whole huge pages each.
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
        return last.elements + place.Offset;
    }

    const T* At(Place place) const { return blocks_[place.Block]->elements + place.Offset; }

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
    // Plain elements only: the block's memory is never constructed or
    // destroyed element by element.
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

    struct Block {
        explicit Block(std::size_t minimum)
            : bytes(HugePageSpan(minimum * sizeof(T))),
              elements(static_cast<T*>(MapHugePageMemory(bytes))),
              capacity(bytes / sizeof(T))
        {
        }
        ~Block() { UnmapHugePageMemory(elements, bytes); }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;

        std::size_t bytes;
        T* elements;
        std::size_t capacity;
        std::size_t used = 0;
    };

    std::vector<std::unique_ptr<Block>> blocks_;
};
