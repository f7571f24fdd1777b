#pragma once

#include <cstddef>
#include <cstdint>

// The characters (UTF-16) of every text of one sheet, back to back in one
// block of memory: a text costs its characters and nothing else, not an
// allocation of its own. The block is mapped from the system and grows by
// remapping, which moves no byte, so reading never holds two copies of the
// text at once. A text is found again by its offset.
//
// Not foundation's BlockArena: a cell keeps one 32-bit offset here (a cell
// is 16 bytes in all, see SheetCells) where a block arena's place takes two,
// and a sheet's text is bounded (kMaxSheetTextBytes), so one mapping holds
// it.
class TextArena {
public:
    TextArena() = default;
    ~TextArena();
    TextArena(TextArena&& other) noexcept;
    TextArena& operator=(TextArena&& other) noexcept;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // Stores length characters and gives the offset of the first. Returns
    // false, storing nothing, when the arena would pass maxBytes.
    bool Append(const char16_t* data, std::size_t length, std::int64_t maxBytes, std::uint32_t& offset);
    const char16_t* At(std::uint32_t offset) const { return memory_ + offset; }
    // Bytes of text stored.
    std::int64_t Bytes() const { return static_cast<std::int64_t>(size_ * sizeof(char16_t)); }

private:
    void Reserve(std::size_t units);

    char16_t* memory_ = nullptr;
    std::size_t mappedBytes_ = 0;
    std::size_t size_ = 0;  // characters stored
};
