#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarvel/metrics/histogram.h"

namespace tarvel::metrics {

// One sample line of the text exposition format: name{labels} value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The samples of an exposition (exposition.h), in order; comment lines and timestamps are
// skipped. Fails on the first malformed line, naming its number.
base::Result<std::vector<Sample>> ParseExposition(std::string_view text);

// The value of the sample `name` whose labels are exactly `labels`; 0 when there is none, as
// for a counter not yet made.
double SampleValue(const std::vector<Sample>& samples, std::string_view name,
                   const std::map<std::string, std::string>& labels = {});

// The histogram `name` with exactly `labels` (le aside), rebuilt from its _bucket and _sum
// samples; empty when there are none. Buckets at other bounds than kBucketBounds are ignored.
HistogramSnapshot HistogramFromSamples(const std::vector<Sample>& samples, std::string_view name,
                                       const std::map<std::string, std::string>& labels = {});

// SampleValue of the default registry's exposition now.
double DefaultRegistryValue(std::string_view name,
                            const std::map<std::string, std::string>& labels = {});

}  // namespace tarvel::metrics
