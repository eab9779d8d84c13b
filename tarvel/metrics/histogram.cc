/*
 * Counts durations into fixed buckets and derives totals and quantiles from them. Observe updates
 * the calling thread's shard, Snapshot merges the shards, and the HistogramSnapshot methods work
 * on that plain copy. Buckets hold separate counts, so cumulative ones are summed on demand.
 */
#include "tarvel/metrics/histogram.h"

#include <algorithm>

namespace tarvel::metrics {

void Histogram::Observe(double seconds, uint64_t count) {
  // A value equal to a bound belongs to that bound's bucket: 0.001 gives index 4, and 11 gives 17,
  // the +Inf bucket.
  const size_t bucket =
      static_cast<size_t>(std::lower_bound(kBucketBounds.begin(), kBucketBounds.end(), seconds) -
                          kBucketBounds.begin());
  Shard& shard = shards_[ThisThreadShard()];
  shard.counts[bucket].fetch_add(count, std::memory_order_relaxed);
  shard.sum.fetch_add(seconds * static_cast<double>(count), std::memory_order_relaxed);
}

HistogramSnapshot Histogram::Snapshot() const {
  HistogramSnapshot snapshot;
  for (const Shard& shard : shards_) {
    for (size_t i = 0; i < shard.counts.size(); ++i) {
      snapshot.counts[i] += shard.counts[i].load(std::memory_order_relaxed);
    }
    snapshot.sum += shard.sum.load(std::memory_order_relaxed);
  }
  return snapshot;
}

uint64_t HistogramSnapshot::Count() const { return CumulativeCount(counts.size() - 1); }

uint64_t HistogramSnapshot::CumulativeCount(size_t i) const {
  uint64_t total = 0;
  for (size_t b = 0; b <= i; ++b) total += counts[b];
  return total;
}

double HistogramSnapshot::Quantile(double q) const {
  const uint64_t total = Count();
  if (total == 0) return 0;
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
  uint64_t below = 0;
  for (size_t i = 0; i < kBucketBounds.size(); ++i) {
    // Skipping empty buckets avoids a division by zero at rank 0. Four observations in bucket 4
    // with q = 0.5 give rank 2, inside 0.5 and the result 0.00075.
    if (static_cast<double>(below + counts[i]) >= rank && counts[i] > 0) {
      const double lower = i == 0 ? 0 : kBucketBounds[i - 1];
      const double inside = (rank - static_cast<double>(below)) / static_cast<double>(counts[i]);
      return lower + (kBucketBounds[i] - lower) * inside;
    }
    below += counts[i];
  }
  return kBucketBounds.back();
}

HistogramSnapshot HistogramSnapshot::Minus(const HistogramSnapshot& earlier) const {
  HistogramSnapshot diff;
  for (size_t i = 0; i < counts.size(); ++i) {
    // Clamped at 0, as the unsigned subtraction would otherwise wrap.
    diff.counts[i] = counts[i] >= earlier.counts[i] ? counts[i] - earlier.counts[i] : 0;
  }
  diff.sum = sum - earlier.sum;
  return diff;
}

}  // namespace tarvel::metrics
