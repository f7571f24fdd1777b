#pragma once

#include <cstddef>

// Memory for the large arenas a run fills (sheet cells, source records,
// directory entries): mapped on its own, on a 2 MiB boundary, and offered to
// the kernel for transparent huge pages. A large source then costs a few
// dozen page faults rather than tens of thousands; on a virtual machine those
// faults were a quarter of a sheet's reading time. Where the kernel gives no
// huge pages the memory works the same, in small pages.

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// bytes rounded up to whole huge pages.
constexpr std::size_t HugePageSpan(std::size_t bytes)
{
    return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

// Zero-filled memory of `bytes` (a multiple of kHugePageBytes) starting on a
// huge-page boundary; throws std::bad_alloc when there is none.
void* MapHugePageMemory(std::size_t bytes);
// Gives back what MapHugePageMemory gave, with the same size.
void UnmapHugePageMemory(void* memory, std::size_t bytes);
