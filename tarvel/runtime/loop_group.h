#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.h"
#include "tarvel/runtime/event_loop.h"

namespace tarvel::runtime {

// A fixed set of event loops, each on its own thread, handed out in turn.
//
// Thread-safety: Next and Size may be called from any thread. The destructor stops and joins
// every loop.
class LoopGroup {
 public:
  // Starts `loops` loops (at least one), named "<name>-<index>".
  static base::Result<std::unique_ptr<LoopGroup>> Start(size_t loops, const std::string& name);

  // The next loop in turn.
  EventLoop& Next();

  size_t Size() const { return loops_.size(); }

 private:
  LoopGroup() = default;

  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};
};

// The number of cores this process may run on (sched_getaffinity), at least 1.
size_t AvailableCores();

// The process-wide loops that servers and clients share, started on first use with the number
// set by SetSharedLoopCount (default: AvailableCores()). Fails only when the loops cannot be
// started; a later call tries again.
base::Result<LoopGroup*> SharedLoopGroup();

// Sets the number of shared loops (0: one per available core). Takes effect only before the
// shared group has started; false when it already runs.
bool SetSharedLoopCount(size_t loops);

}  // namespace tarvel::runtime
