#include "apollo/metrics.h"

#include <chrono>

#include "tarvel/metrics/registry.h"

namespace apollo {

using tarvel::metrics::Registry;

void RecordPoll(PollResult result) {
  if (!tarvel::metrics::Enabled()) return;
  static auto& polls = Registry::Default().NewCounter(
      "apollo_polls_total", "Notification polls of the configuration centre, by result.",
      {"result"});
  static tarvel::metrics::Counter* const by_result[] = {&polls.WithLabels({"changed"}),
                                                        &polls.WithLabels({"unchanged"}),
                                                        &polls.WithLabels({"error"})};
  by_result[static_cast<int>(result)]->Inc();
}

void RecordConfigUpdate(std::string_view namespace_name) {
  if (!tarvel::metrics::Enabled()) return;
  static auto& updates = Registry::Default().NewCounter(
      "apollo_config_updates_total", "Releases fetched from the configuration centre.",
      {"namespace"});
  static auto& last = Registry::Default().NewGauge(
      "apollo_config_last_update_timestamp_seconds",
      "Unix time of the last release fetched from the configuration centre.", {"namespace"});
  const std::chrono::duration<double> now = std::chrono::system_clock::now().time_since_epoch();
  updates.WithLabels({namespace_name}).Inc();
  last.WithLabels({namespace_name}).Set(now.count());
}

}  // namespace apollo
