#include "usercenter/metrics.h"

#include "tarvel/metrics/registry.h"

namespace usercenter {

void RecordRequest(std::string_view path, std::chrono::steady_clock::time_point started, bool ok) {
  using tarvel::metrics::Registry;
  if (!tarvel::metrics::Enabled()) return;
  static auto& requests = Registry::Default().NewCounter(
      "usercenter_requests_total", "Requests to the user centre, by API path and result.",
      {"path", "result"});
  static auto& durations = Registry::Default().NewHistogram(
      "usercenter_request_duration_seconds", "Time of a request to the user centre, in seconds.",
      {"path"});
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  requests.WithLabels({path, ok ? "ok" : "error"}).Inc();
  durations.WithLabels({path}).Observe(elapsed.count());
}

void RecordRefusal(std::string_view path) {
  if (!tarvel::metrics::Enabled()) return;
  static auto& refused = tarvel::metrics::Registry::Default().NewCounter(
      "usercenter_requests_refused_total",
      "Requests to the user centre refused unsent: too many were under way.", {"path"});
  refused.WithLabels({path}).Inc();
}

}  // namespace usercenter
