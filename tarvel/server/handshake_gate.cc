#include "tarvel/server/handshake_gate.h"

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "tarvel/logger.h"
#include "tarvel/runtime/loop_group.h"

namespace tarvel {
namespace {

// A burst of at least this many handshakes, once down to a quarter of its peak, hands the
// memory of its sessions back.
constexpr size_t kTrimAfterPeak = 256;

// The process's handshake threads: loops that only run posted steps. Null when they could not
// be started. Used until exit.
runtime::LoopGroup* handshakeLoops() {
  static runtime::LoopGroup* const loops = [] {
    const size_t threads = std::max<size_t>(1, runtime::AvailableCores() / 2);
    base::Result<std::unique_ptr<runtime::LoopGroup>> made =
        runtime::LoopGroup::Start(threads, "tarvel-tls");
    if (!made.ok()) {
      GetLogger().Errorf("tarvel.server.handshake: {}; handshakes run on the event loops",
                         made.error);
      return static_cast<runtime::LoopGroup*>(nullptr);
    }
    return made.value.release();
  }();
  return loops;
}

}  // namespace

HandshakeGate::HandshakeGate(size_t max_handshakes)
    : max_handshakes_(std::max<size_t>(1, max_handshakes)),
      failures_("tarvel.server.serveTransport: tls handshake failed", std::chrono::seconds(1)) {}

HandshakeGate::~HandshakeGate() { failures_.Flush(); }

HandshakeGate::Slot HandshakeGate::Admit(std::function<void(size_t)> evict) {
  std::function<void(size_t)> evicted;
  size_t under_way;
  Slot slot;
  {
    std::lock_guard lock(mutex_);
    if (under_way_.size() >= max_handshakes_) {
      evicted = std::move(under_way_.begin()->second);
      under_way_.erase(under_way_.begin());
    }
    slot = next_slot_++;
    under_way_.emplace(slot, std::move(evict));
    under_way = under_way_.size();
    peak_ = std::max(peak_, under_way);
  }
  if (evicted) evicted(under_way);
  return slot;
}

void HandshakeGate::Leave(Slot slot) {
  std::function<void(size_t)> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = under_way_.find(slot);
  if (it == under_way_.end()) return;
  dropped = std::move(it->second);
  under_way_.erase(it);
  trimAfterBurstLocked();
}

// Freed sessions stay in the allocator's arenas, on the threads that made them; after a burst
// they are handed back to the system, on a handshake thread.
void HandshakeGate::trimAfterBurstLocked() {
  if (peak_ < kTrimAfterPeak || under_way_.size() > peak_ / 4) return;
  peak_ = under_way_.size();
  RunStep(runtime::MakeTask([] { (void)::malloc_trim(0); }));
}

void HandshakeGate::RunStep(runtime::TaskPtr step) {
  runtime::LoopGroup* loops = handshakeLoops();
  if (loops == nullptr) {
    step->Run();
    return;
  }
  loops->Next().Post(std::move(step));
}

void HandshakeGate::NoteFailure(std::string_view line) {
  failures_.Note(RefusalLog::Clock::now(), line);
}

size_t HandshakeGate::UnderWay() const {
  std::lock_guard lock(mutex_);
  return under_way_.size();
}

}  // namespace tarvel
