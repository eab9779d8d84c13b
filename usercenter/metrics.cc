#include "usercenter/metrics.h"

#include "tarvel/metrics/registry.h"
#include "usercenter/api_paths.h"

namespace usercenter {
namespace {

using tarvel::metrics::Counter;
using tarvel::metrics::Family;
using tarvel::metrics::Histogram;
using tarvel::metrics::Registry;

// The "result" label of each RequestResult, in its order.
constexpr std::string_view kResults[] = {"ok", "refused", "error"};

struct ClientFamilies {
  Family<Counter>& requests = Registry::Default().NewCounter(
      "usercenter_requests_total", "Requests to the user centre, by API path and result.",
      {"path", "result"});
  Family<Histogram>& durations = Registry::Default().NewHistogram(
      "usercenter_request_duration_seconds", "Time of a request to the user centre, in seconds.",
      {"path"});
  Family<Counter>& refused = Registry::Default().NewCounter(
      "usercenter_requests_refused_total",
      "Requests to the user centre refused unsent: too many were under way and waiting.", {"path"});
  Counter& evictions =
      Registry::Default()
          .NewCounter("usercenter_cache_evictions_total",
                      "Token-cache entries removed to keep the cache within its bound.")
          .WithLabels({});

  ClientFamilies() {
    for (std::string_view path : api_path::kAll) {
      for (std::string_view result : kResults) requests.WithLabels({path, result});
      durations.WithLabels({path});
      refused.WithLabels({path});
    }
  }
};

// A function-local static is made on the first call, so a recording during static initialisation
// would still find the families registered.
ClientFamilies& families() {
  static ClientFamilies* const made = new ClientFamilies();  // used until the process ends
  return *made;
}

// Made while the process starts, so that a scrape shows every path before its first request.
[[maybe_unused]] const ClientFamilies& usercenter_families_registered = families();

}  // namespace

void RecordRequest(std::string_view path, std::chrono::steady_clock::time_point started,
                   RequestResult result) {
  if (!tarvel::metrics::Enabled()) return;
  ClientFamilies& f = families();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  f.requests.WithLabels({path, kResults[static_cast<size_t>(result)]}).Inc();
  f.durations.WithLabels({path}).Observe(elapsed.count());
}

void RecordCacheEvictions(size_t entries) {
  if (entries == 0 || !tarvel::metrics::Enabled()) return;
  families().evictions.Inc(entries);
}

void RecordRefusal(std::string_view path) {
  if (!tarvel::metrics::Enabled()) return;
  families().refused.WithLabels({path}).Inc();
}

}  // namespace usercenter
