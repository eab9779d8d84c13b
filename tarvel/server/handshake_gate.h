#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarvel/runtime/task.h"
#include "tarvel/server/refusal_log.h"

namespace tarvel {

// What TLS handshakes may take from one server, apart from what its calls take:
// - Memory: at most `max_handshakes` handshakes are under way (a session that has begun and is
//   not through: about 45 KiB each). One more past the bound ends the oldest one, which a peer
//   that opens handshakes and never finishes them holds longest. The memory the sessions took is
//   handed back to the system once a burst of them is over (malloc_trim). None of it counts in
//   the request budget, which is for calls.
// - CPU: the steps of handshakes (their public-key operations) run on threads of their own,
//   half the cores the process may use (at least one; shared by every server of the process),
//   never on the event loops: a flood of handshakes takes at most those threads' cores, and the
//   loops serve the established connections meanwhile. The newest step waiting runs first, so
//   that a caller who dials during a flood is answered before the flood's older handshakes,
//   which the bound ends. One connection has one step waiting at most, so the steps waiting are
//   bounded by the handshakes under way.
// - Log: the lines of handshakes that fail come in floods with them and are coalesced
//   (RefusalLog) by their reason, the line without the peer's address: the first of each reason,
//   then at most one a second with the count of those left out, so that a flood of one kind
//   never hides a failure of another. Past kMaxReasons reasons the rest share one count.
//
// Thread-safety: every method may be called from any thread.
class HandshakeGate {
 public:
  using Slot = uint64_t;

  // With `start_threads` the handshake threads are started now (once for the process), not at
  // the first handshake: a server's threads do not grow with its connections.
  HandshakeGate(size_t max_handshakes, bool start_threads);
  // Logs the count of failure lines still left out.
  ~HandshakeGate();
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // Admits one more handshake. When `max_handshakes` are under way already, the oldest of them
  // leaves: its `evict` is called (on this thread, outside the gate's lock; it should only post
  // the end of its connection) with the number under way. `evict` is dropped unrun once the
  // handshake leaves by itself.
  Slot Admit(std::function<void(size_t under_way)> evict);
  // The handshake of `slot` is through or has ended; a slot evicted already is ignored.
  void Leave(Slot slot);

  // Runs `step` on a handshake thread (on the calling thread when none could be started).
  static void RunStep(runtime::TaskPtr step);

  // Logs the line of a handshake with `peer` that failed, coalesced with those of its reason.
  void NoteFailure(std::string_view line, std::string_view peer);

  static constexpr size_t kMaxReasons = 32;

  size_t UnderWay() const;

 private:
  void trimAfterBurstLocked();

  // Constant after construction.
  const size_t max_handshakes_;

  mutable std::mutex mutex_;
  // The handshakes under way by slot, which grows with each: the first is the oldest.
  std::map<Slot, std::function<void(size_t)>> under_way_;  // GUARDED_BY(mutex_)
  Slot next_slot_ = 1;                                     // GUARDED_BY(mutex_)
  size_t peak_ = 0;  // GUARDED_BY(mutex_): the most under way since memory was last handed back

  // The failures' logs by reason, and the one of the reasons past kMaxReasons.
  std::mutex failures_mutex_;
  // GUARDED_BY(failures_mutex_)
  std::map<std::string, std::unique_ptr<RefusalLog>, std::less<>> failures_;
  RefusalLog other_failures_;
};

}  // namespace tarvel
