#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "merchant/pkg/log/encoder.h"
#include "merchant/pkg/log/level.h"

namespace merchant::log {

// Thins out repeated entries: of the entries with the same level and the same message, within a
// window of `tick` that opens with the first of them, the first `first` pass and after that only
// every `thereafter`-th (with 100 and 100: the 200th, the 300th, ...).
//
// Memory stays bounded by the messages seen in the last two windows: counters whose window has
// closed are dropped.
//
// Thread-safety: Admit may be called from any thread at once; the lock it takes covers only the
// counter lookup.
class Sampler {
 public:
  struct Options {
    Clock::duration tick = std::chrono::seconds(1);
    uint64_t first = 100;
    uint64_t thereafter = 100;
  };

  explicit Sampler(Options options) : options_(options) {}

  // Counts an entry written at `now` and tells whether it is to be written.
  bool Admit(Level level, std::string_view message, Clock::time_point now);

 private:
  struct Counter {
    Clock::time_point window_end;
    uint64_t count = 0;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Counters of one level, keyed by message.
  using Counters = std::unordered_map<std::string, Counter, TextHash, std::equal_to<>>;
  static constexpr size_t kLevels = 7;
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mutex;
    std::array<Counters, kLevels> by_level;  // Guarded by mutex.
    Clock::time_point next_sweep;            // Guarded by mutex.
  };

  // Drops the counters whose window has closed by `now`. REQUIRES: shard.mutex held.
  void sweep(Shard& shard, Clock::time_point now);

  const Options options_;
  std::array<Shard, kShards> shards_;
};

}  // namespace merchant::log
