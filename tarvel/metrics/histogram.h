#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tarvel/metrics/shard.h"

namespace tarvel::metrics {

// Upper bounds, in seconds, of the buckets every histogram uses: 50 us to 10 s, about three
// per decade. Observations above the last fall in the +Inf bucket only.
inline constexpr std::array<double, 17> kBucketBounds = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,    0.1,    0.25,    0.5,    1,     2.5,    5,     10};

// A histogram's content at one moment. counts[i] counts the observations at most
// kBucketBounds[i] and above the bound before; counts.back() those above every bound.
struct HistogramSnapshot {
  std::array<uint64_t, kBucketBounds.size() + 1> counts{};
  double sum = 0;

  uint64_t Count() const;
  // The cumulative count of bucket i, as exposed in _bucket{le=...}.
  uint64_t CumulativeCount(size_t i) const;
  // An estimate of quantile q (0..1) by linear interpolation inside its bucket, as Prometheus's
  // histogram_quantile does; 0 without observations. Above the last bound it is that bound.
  double Quantile(double q) const;
  // The difference `*this - earlier`, for rates between two readings.
  HistogramSnapshot Minus(const HistogramSnapshot& earlier) const;
};

// Observations of durations (seconds) in the fixed buckets, sharded per thread like Counter:
// Observe is a search of 17 bounds and two relaxed atomic adds.
//
// Thread-safety: safe for concurrent use; a Snapshot racing with Observe may be off by the
// observations in progress.
class Histogram {
 public:
  void Observe(double seconds) { Observe(seconds, 1); }
  // `count` observations of the same duration, for the cost of one.
  void Observe(double seconds, uint64_t count);
  HistogramSnapshot Snapshot() const;

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, kBucketBounds.size() + 1> counts{};
    std::atomic<double> sum{0};
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace tarvel::metrics
