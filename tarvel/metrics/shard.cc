/*
 * A thread keeps its first index for life; the 17th to ask gets shard 0 again.
 */
#include "tarvel/metrics/shard.h"

#include <atomic>

namespace tarvel::metrics {

size_t ThisThreadShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

}  // namespace tarvel::metrics
