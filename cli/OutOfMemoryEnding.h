#pragma once

#include <QByteArray>

#include <functional>

// The last resort of a run that runs out of memory where an exception
// cannot pass (Qt 6.4's QHash inserts are noexcept, and a worker thread's
// function has no caller): std::terminate. While armed, a terminate caused
// by std::bad_alloc before the run began to commit frees a reserve kept for
// the purpose, calls the given ending (the error line and the report) and
// ends the process with its status; the open transaction dies with the
// process, so nothing was changed. Any other terminate aborts as before.
//
// The ending runs only on the thread that armed it, which owns the console
// and the run; a terminate on another thread, which the armed thread may be
// waiting for, writes errorLine to standard error as it is and ends the
// process with the status of a failed run, without a report.
class OutOfMemoryEnding {
public:
    using Ending = std::function<int()>;

    OutOfMemoryEnding(Ending ending, const QByteArray& errorLine);
    ~OutOfMemoryEnding();
    OutOfMemoryEnding(const OutOfMemoryEnding&) = delete;
    OutOfMemoryEnding& operator=(const OutOfMemoryEnding&) = delete;

    // Gives the reserve back to the allocator: called as soon as an
    // out-of-memory failure is caught, so that the error line and the
    // report find memory. Never allocates.
    static void ReleaseReserve() noexcept;
};
