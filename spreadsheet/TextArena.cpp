#include "TextArena.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace {

constexpr std::size_t kFirstMapping = std::size_t(64) << 10;
constexpr std::size_t kLargeStep = std::size_t(16) << 20;
constexpr std::size_t kPage = 4096;

}  // namespace

TextArena::~TextArena()
{
    if (memory_)
        munmap(memory_, mappedBytes_);
}

TextArena::TextArena(TextArena&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      mappedBytes_(std::exchange(other.mappedBytes_, 0)),
      size_(std::exchange(other.size_, 0))
{
}

TextArena& TextArena::operator=(TextArena&& other) noexcept
{
    std::swap(memory_, other.memory_);
    std::swap(mappedBytes_, other.mappedBytes_);
    std::swap(size_, other.size_);
    return *this;
}

bool TextArena::Append(const char16_t* data, std::size_t length, std::int64_t maxBytes, std::uint32_t& offset)
{
    const std::size_t units = size_ + length;
    if (length > static_cast<std::size_t>(maxBytes) || static_cast<std::int64_t>(units * sizeof(char16_t)) > maxBytes
        || units > UINT32_MAX)
        return false;
    if (units * sizeof(char16_t) > mappedBytes_)
        Reserve(units);
    if (length > 0)
        std::memcpy(memory_ + size_, data, length * sizeof(char16_t));
    offset = static_cast<std::uint32_t>(size_);
    size_ = units;
    return true;
}

// Grows the mapping to hold at least units characters: doubling while it
// is small, then in steps of kLargeStep, so that the address space taken
// ahead stays small too (untouched pages cost no memory, but count as the
// process's data).
void TextArena::Reserve(std::size_t units)
{
    const std::size_t step = mappedBytes_ < kLargeStep ? mappedBytes_ : kLargeStep;
    std::size_t bytes = std::max({kFirstMapping, mappedBytes_ + step, units * sizeof(char16_t)});
    bytes = (bytes + kPage - 1) / kPage * kPage;
    void* memory = memory_ ? mremap(memory_, mappedBytes_, bytes, MREMAP_MAYMOVE)
                           : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    memory_ = static_cast<char16_t*>(memory);
    mappedBytes_ = bytes;
    // Advice only: huge pages take a large sheet's text with far fewer page
    // faults; without them the arena works the same.
    madvise(memory_, mappedBytes_, MADV_HUGEPAGE);
}
