#pragma once

// What a run still has to do once its answer is out: remove the task's own script folder and
// sweep the folders that killed plugins left.

#include <chrono>
#include <functional>
#include <vector>

#include "safefs/sweep.h"

namespace task {

/// The clean-up steps of one run that wait until the answer has been written, so that a large
/// tree never delays it: the task's own folder first, then the sweeps, each list in the order
/// added. Run gives them one shared bound; what it cuts off is left to a later sweep. Every step
/// also stops as soon as the plugin is asked to end (SIGTERM, SIGINT, SIGHUP pending), so that
/// a request to end is seen here (see process::HoldTerminationSignals) rather than ending the
/// process in the middle of a step; only a request that was already pending when Run began (the answer was the
/// one to such a request) leaves the task's own folder to be removed within the bound. Not a
/// thread-safe queue: one per run, on the task's thread.
class Cleanup {
 public:
  using Step = std::function<void(const safefs::RemovalBounds&)>;

  void AddRemoval(Step step) { removals_.push_back(std::move(step)); }
  void AddSweep(Step step) { sweeps_.push_back(std::move(step)); }
  bool Empty() const { return removals_.empty() && sweeps_.empty(); }

  /// Runs every step added so far once, then forgets them, until `limit` has passed. A step that
  /// throws is dropped; the next one still runs.
  void Run(std::chrono::milliseconds limit);

 private:
  std::vector<Step> removals_;
  std::vector<Step> sweeps_;
};

/// How long a run's clean-up may keep the process after its answer.
inline constexpr std::chrono::milliseconds kCleanupLimit{1000};

}  // namespace task
