#include "HugePageMemory.h"

#include <cstdint>
#include <new>

#include <sys/mman.h>

void* MapHugePageMemory(std::size_t bytes)
{
    // One huge page more than asked, then the ends trimmed to the boundary.
    const std::size_t span = bytes + kHugePageBytes;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (aligned > start)
        munmap(raw, aligned - start);
    const std::uintptr_t tail = start + span - (aligned + bytes);
    if (tail > 0)
        munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* memory = reinterpret_cast<void*>(aligned);
    // Advice only: without huge pages the memory works the same.
    madvise(memory, bytes, MADV_HUGEPAGE);
    return memory;
}

void UnmapHugePageMemory(void* memory, std::size_t bytes)
{
    if (memory)
        munmap(memory, bytes);
}
