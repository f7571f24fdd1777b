/*
 * Keeps the current run stage and an optional test observer in atomics, so marking and reading
 * need no lock.
 */
#include "RunStage.h"

#include <atomic>

namespace {

std::atomic<RunStage> currentStage{RunStage::Starting};
std::atomic<RunStageObserver> stageObserver{nullptr};

}  // namespace

void MarkRunStage(RunStage stage) noexcept
{
    currentStage.store(stage);
    if (const RunStageObserver observer = stageObserver.load())
        observer(stage);
}

RunStage CurrentRunStage() noexcept
{
    return currentStage.load();
}

bool RunStageLeavesNothingChanged(RunStage stage) noexcept
{
    // Relies on the enumerators' declared order: every stage before Committing counts as
    // unchanged.
    return stage < RunStage::Committing;
}

void SetRunStageObserver(RunStageObserver observer) noexcept
{
    stageObserver.store(observer);
}
