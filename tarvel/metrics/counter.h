#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "tarvel/metrics/shard.h"

namespace tarvel::metrics {

// A monotonic count, sharded per thread: Inc is one relaxed atomic add on a line that the
// calling thread rarely shares. Value sums the shards; it may miss increments that race with it.
//
// Thread-safety: safe for concurrent use.
class Counter {
 public:
  void Inc(uint64_t n = 1) {
    shards_[ThisThreadShard()].value.fetch_add(n, std::memory_order_relaxed);
  }

  uint64_t Value() const {
    uint64_t sum = 0;
    for (const Shard& shard : shards_) sum += shard.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Shard {
    std::atomic<uint64_t> value{0};
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace tarvel::metrics
