#pragma once

#include <string_view>

// The configuration client's metrics in the default registry:
//
//   apollo_polls_total{result}                                counter; result "changed" (the
//                                                             centre reported releases),
//                                                             "unchanged" or "error"
//   apollo_config_updates_total{namespace}                    counter of fetched releases
//   apollo_config_last_update_timestamp_seconds{namespace}    gauge, Unix time of the last one
//
// Each does nothing while metrics are off.
namespace apollo {

enum class PollResult { kChanged, kUnchanged, kError };

void RecordPoll(PollResult result);
// A new release of `namespace_name` was fetched and applied to its cache.
void RecordConfigUpdate(std::string_view namespace_name);

}  // namespace apollo
