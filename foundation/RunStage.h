#pragma once

// Where the run of this process is. Marked by the runs as they go; read
// when the process must end without unwinding (out of memory where an
// exception cannot pass), to tell whether the user database may have
// changed.
enum class RunStage : int {
    Starting,    // nothing read yet
    Reading,     // the source
    Planning,    // the snapshot and the plan, in the open transaction
    Applying,    // the writes, in the open transaction
    Journaling,  // the journal's rows, in the open transaction
    Committing,  // from here the run's writes may stay; a failed run rolled
                 // back before it got here stays in its stage
};

// Never allocates and never throws: called where memory may be short.
void MarkRunStage(RunStage stage) noexcept;
RunStage CurrentRunStage() noexcept;

// Whether a process that ends now, without a commit, leaves the user
// database as it was: the transaction it holds dies with it.
bool RunStageLeavesNothingChanged(RunStage stage) noexcept;

// For tests that fail an allocation in a given stage: told each stage as
// it is marked. Not for the programs.
using RunStageObserver = void (*)(RunStage stage);
void SetRunStageObserver(RunStageObserver observer) noexcept;
