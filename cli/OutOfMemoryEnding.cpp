#include "OutOfMemoryEnding.h"

#include "FileDescriptorWrite.h"
#include "RunStage.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <unistd.h>

namespace {

// Enough for the error line and the JSON report with the longest lists a
// failed run has (none: a failed run's counts and logins are empty).
constexpr std::size_t ReserveBytes = 8 * 1024 * 1024;

std::atomic<void*> reserve{nullptr};
OutOfMemoryEnding::Ending* armedEnding = nullptr;
QByteArray* otherThreadLine = nullptr;
std::thread::id armingThread;
std::terminate_handler previousHandler = nullptr;
std::once_flag endingOnce;

bool TerminatedByBadAlloc() noexcept
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return false;
    try {
        std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void OnTerminate() noexcept
{
    if (armedEnding && TerminatedByBadAlloc() && RunStageLeavesNothingChanged(CurrentRunStage())) {
        // A second thread that runs out of memory meanwhile waits here
        // until the first has ended the process.
        std::call_once(endingOnce, [] {
            OutOfMemoryEnding::ReleaseReserve();
            if (std::this_thread::get_id() != armingThread) {
                WriteWhole(STDERR_FILENO, *otherThreadLine);
                ::_exit(EXIT_FAILURE);
            }
            int status = EXIT_FAILURE;
            try {
                status = (*armedEnding)();
            } catch (...) {
            }
            ::_exit(status);
        });
    }
    if (previousHandler)
        previousHandler();
    std::abort();
}

}  // namespace

OutOfMemoryEnding::OutOfMemoryEnding(Ending ending, const QByteArray& errorLine)
{
    void* block = std::malloc(ReserveBytes);
    // Touched, so that it holds pages and not only addresses: a memory
    // limit of the cgroup counts pages.
    if (block)
        std::memset(block, 1, ReserveBytes);
    reserve.store(block);
    armedEnding = new Ending(std::move(ending));
    otherThreadLine = new QByteArray(errorLine);
    armingThread = std::this_thread::get_id();
    previousHandler = std::set_terminate(OnTerminate);
}

OutOfMemoryEnding::~OutOfMemoryEnding()
{
    std::set_terminate(previousHandler);
    delete armedEnding;
    armedEnding = nullptr;
    delete otherThreadLine;
    otherThreadLine = nullptr;
    ReleaseReserve();
}

void OutOfMemoryEnding::ReleaseReserve() noexcept
{
    std::free(reserve.exchange(nullptr));
}
