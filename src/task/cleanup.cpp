#include "task/cleanup.h"

#include <utility>

#include "process/termination.h"

namespace task {

namespace {

void runAll(std::vector<Cleanup::Step> steps, const safefs::RemovalBounds& bounds) {
  for (const Cleanup::Step& step : steps) {
    try {
      step(bounds);
    } catch (...) {
      // A failed clean-up is only ever logged by its step; it must not end the run's other steps.
    }
  }
}

}  // namespace

void Cleanup::Run(std::chrono::milliseconds limit) {
  safefs::RemovalBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() + limit;
  // A request to end that was the reason for the answer does not stop the removal of the task's
  // own folder; one that comes during it does.
  if (process::TerminationPending() == 0) bounds.stop = [] { return process::TerminationPending() != 0; };
  runAll(std::exchange(removals_, {}), bounds);
  bounds.stop = [] { return process::TerminationPending() != 0; };
  runAll(std::exchange(sweeps_, {}), bounds);
}

}  // namespace task
