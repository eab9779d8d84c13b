#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "tarvel/metrics/shard.h"

namespace tarvel::metrics {

// A value that goes up and down. A gauge is used in one of two ways, never both: levels that
// many threads move (connections, calls in flight) use Add, sharded like Counter; values taken
// as a whole (a timestamp, a pool's size read at scrape time) use Set.
//
// Thread-safety: safe for concurrent use.
class Gauge {
 public:
  void Add(int64_t delta) {
    shards_[ThisThreadShard()].value.fetch_add(delta, std::memory_order_relaxed);
  }
  void Set(double value) { set_.store(value, std::memory_order_relaxed); }

  double Value() const {
    int64_t sum = 0;
    for (const Shard& shard : shards_) sum += shard.value.load(std::memory_order_relaxed);
    return set_.load(std::memory_order_relaxed) + static_cast<double>(sum);
  }

 private:
  struct alignas(64) Shard {
    std::atomic<int64_t> value{0};
  };
  std::array<Shard, kShards> shards_;
  std::atomic<double> set_{0};
};

}  // namespace tarvel::metrics
