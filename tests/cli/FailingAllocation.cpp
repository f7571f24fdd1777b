// Linked into velmora-sync-failing-allocation only: VELMORA_FAIL_ALLOCATION
// = "<stage>:<n>" makes the n-th operator new of the thread that marks
// <stage> (reading, planning, applying, journaling), counted from the
// marker, throw std::bad_alloc, as an exhausted heap does. Later
// allocations succeed again, so that what the failure leads to is seen.

#include "RunStage.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

struct StageName {
    const char* name;
    RunStage stage;
};

constexpr StageName StageNames[] = {
    {"reading", RunStage::Reading},
    {"planning", RunStage::Planning},
    {"applying", RunStage::Applying},
    {"journaling", RunStage::Journaling},
};

RunStage failingStage = RunStage::Starting;
long failingCount = 0;
std::atomic<bool> armed{false};
std::atomic<long> countdown{0};
thread_local bool markingThread = false;

// The failure stays in its stage: a count beyond the stage's allocations
// fails none, which the test sees as a run that did not fail.
void Observe(RunStage stage)
{
    if (stage != failingStage) {
        armed.store(false);
        return;
    }
    if (armed.load())
        return;
    markingThread = true;
    countdown.store(failingCount);
    armed.store(true);
}

bool FailsNow()
{
    if (!armed.load() || !markingThread)
        return false;
    if (countdown.fetch_sub(1) != 1)
        return false;
    armed.store(false);
    return true;
}

// Read before main(): the failure is chosen once, for the whole process.
const bool configured = [] {
    const char* setting = std::getenv("VELMORA_FAIL_ALLOCATION");
    if (!setting)
        return false;
    for (const StageName& entry : StageNames) {
        const std::size_t length = std::strlen(entry.name);
        if (std::strncmp(setting, entry.name, length) == 0 && setting[length] == ':') {
            failingStage = entry.stage;
            failingCount = std::strtol(setting + length + 1, nullptr, 10);
            SetRunStageObserver(Observe);
            return true;
        }
    }
    std::abort();  // a test that names no stage tests nothing
}();

}  // namespace

void* operator new(std::size_t size)
{
    if (FailsNow())
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
