#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

}  // namespace tarvel::metrics
