#pragma once

#include <cstddef>

namespace tarvel::metrics {

// Counters, gauges and histograms keep one slot per shard, each on a cache line of its own, so
// that threads updating the same metric rarely write the same line. A reading sums the shards.
inline constexpr size_t kShards = 16;

// The shard of the calling thread: threads are given shards round-robin as they first ask.
size_t ThisThreadShard();

}  // namespace tarvel::metrics
