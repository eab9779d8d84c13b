#include "tarvel/server/handshake_gate.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "tarvel/runtime/loop_group.h"

namespace tarvel {
namespace {

constexpr std::chrono::seconds kFailureInterval{1};

// A burst of at least this many handshakes, once down to a quarter of its peak, hands the
// memory of its sessions back.
constexpr size_t kTrimAfterPeak = 256;

// The process's handshake threads, and the steps waiting for them. The newest step runs first:
// while handshakes come faster than the threads take them, a caller that dials now is answered
// now, and the steps left waiting are the oldest, which the gate's bound or the handshake time
// limit end. Lives until exit; its threads are never joined.
class StepThreads {
 public:
  static StepThreads& Get() {
    static StepThreads* const threads = new StepThreads;
    return *threads;
  }

  // Runs `step` on the calling thread when no thread could be started.
  void Run(runtime::TaskPtr step) {
    if (started_ == 0) {
      step->Run();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(step));
    }
    wake_.notify_one();
  }

 private:
  StepThreads() {
    const size_t count = std::max<size_t>(1, runtime::AvailableCores() / 2);
    for (; started_ < count; ++started_) {
      std::thread thread;
      try {
        thread = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        break;
      }
      pthread_setname_np(thread.native_handle(), "tarvel-tls");
      thread.detach();
    }
  }

  [[noreturn]] void serve() {
    for (;;) {
      runtime::TaskPtr step;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !waiting_.empty(); });
        step = std::move(waiting_.back());
        waiting_.pop_back();
      }
      step->Run();
    }
  }

  size_t started_ = 0;  // constant after construction
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<runtime::TaskPtr> waiting_;  // GUARDED_BY(mutex_)
};

}  // namespace

HandshakeGate::HandshakeGate(size_t max_handshakes, bool start_threads)
    : max_handshakes_(std::max<size_t>(1, max_handshakes)),
      other_failures_("tarvel.server.serveTransport: tls handshake failed", kFailureInterval) {
  if (start_threads) StepThreads::Get();
}

HandshakeGate::~HandshakeGate() {
  for (auto& [reason, log] : failures_) log->Flush();
  other_failures_.Flush();
}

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

void HandshakeGate::RunStep(runtime::TaskPtr step) { StepThreads::Get().Run(std::move(step)); }

void HandshakeGate::NoteFailure(std::string_view line, std::string_view peer) {
  std::string reason(line);
  if (!peer.empty()) {
    for (size_t at = reason.find(peer); at != std::string::npos; at = reason.find(peer, at + 1)) {
      reason.replace(at, peer.size(), "*");
    }
  }
  RefusalLog* log = &other_failures_;
  {
    std::lock_guard lock(failures_mutex_);
    auto it = failures_.find(reason);
    if (it != failures_.end()) {
      log = it->second.get();
    } else if (failures_.size() < kMaxReasons) {
      auto made = std::make_unique<RefusalLog>(reason, kFailureInterval);
      log = made.get();
      failures_.emplace(std::move(reason), std::move(made));
    }
  }
  // The logs live as long as the gate.
  log->Note(RefusalLog::Clock::now(), line);
}

size_t HandshakeGate::UnderWay() const {
  std::lock_guard lock(mutex_);
  return under_way_.size();
}

}  // namespace tarvel
