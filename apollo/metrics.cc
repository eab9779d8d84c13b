#include "apollo/metrics.h"

#include <chrono>

#include "tarvel/metrics/registry.h"

namespace apollo {
namespace {

using tarvel::metrics::Counter;
using tarvel::metrics::Family;
using tarvel::metrics::Gauge;
using tarvel::metrics::Registry;

struct ClientFamilies {
  Family<Counter>& polls = Registry::Default().NewCounter(
      "apollo_polls_total", "Notification polls of the configuration centre, by result.",
      {"result"});
  Counter* const polls_by_result[3] = {&polls.WithLabels({"changed"}),
                                       &polls.WithLabels({"unchanged"}),
                                       &polls.WithLabels({"error"})};
  Family<Counter>& updates = Registry::Default().NewCounter(
      "apollo_config_updates_total",
      "Releases fetched from the configuration centre whose document parses.", {"namespace"});
  Family<Counter>& rejected = Registry::Default().NewCounter(
      "apollo_config_rejected_total",
      "Releases fetched from the configuration centre whose document does not parse, or that "
      "the service refused; the service keeps the configuration it has.",
      {"namespace"});
  Counter& ignored = Registry::Default()
                         .NewCounter("apollo_notifications_ignored_total",
                                     "Notifications of namespaces the client does not watch, "
                                     "ignored: not fetched, not kept.",
                                     {})
                         .WithLabels({});
  Family<Gauge>& last_update = Registry::Default().NewGauge(
      "apollo_config_last_update_timestamp_seconds",
      "Unix time of the last release fetched from the configuration centre whose document "
      "parses.",
      {"namespace"});
};

// The object is never deleted, so code that still records during process exit does not meet a
// destroyed one.
ClientFamilies& families() {
  static ClientFamilies* const made = new ClientFamilies();  // used until the process ends
  return *made;
}

// Made while the process starts.
[[maybe_unused]] const ClientFamilies& apollo_families_registered = families();

}  // namespace

void RecordPoll(PollResult result) {
  if (!tarvel::metrics::Enabled()) return;
  families().polls_by_result[static_cast<int>(result)]->Inc();
}

void RecordIgnoredNotification() {
  if (!tarvel::metrics::Enabled()) return;
  families().ignored.Inc();
}

void RecordConfigUpdate(std::string_view namespace_name, bool readable) {
  if (!tarvel::metrics::Enabled()) return;
  if (!readable) return RecordConfigRejected(namespace_name);
  ClientFamilies& f = families();
  const std::chrono::duration<double> now = std::chrono::system_clock::now().time_since_epoch();
  f.updates.WithLabels({namespace_name}).Inc();
  f.last_update.WithLabels({namespace_name}).Set(now.count());
}

void RecordConfigRejected(std::string_view namespace_name) {
  if (!tarvel::metrics::Enabled()) return;
  families().rejected.WithLabels({namespace_name}).Inc();
}

void PrepareNamespaceMetrics(const std::vector<std::string>& namespace_names) {
  // last_update is left out: a gauge at zero would read as an update in 1970.
  ClientFamilies& f = families();
  for (const std::string& name : namespace_names) {
    f.updates.WithLabels({name});
    f.rejected.WithLabels({name});
  }
}

}  // namespace apollo
