#include "tarvel/metrics/server_metrics.h"

#include <string>
#include <vector>

#include "tarvel/metrics/registry.h"

namespace tarvel::metrics {
namespace {

struct ServerFamilies {
  Family<Counter>& calls = Registry::Default().NewCounter(
      "tarvel_server_calls_total", "Calls answered by the tarvel server, by method and result.",
      {"service", "method", "result"});
  Family<Histogram>& durations = Registry::Default().NewHistogram(
      "tarvel_server_call_duration_seconds",
      "Time from the read of a call's request to its answer being written, in seconds.",
      {"service", "method"});
  Gauge& in_flight = Registry::Default()
                         .NewGauge("tarvel_server_calls_in_flight", "Calls being handled now.")
                         .WithLabels({});
  Gauge& connections =
      Registry::Default()
          .NewGauge("tarvel_server_connections", "Connections the tarvel server reads from.")
          .WithLabels({});
  Counter& received = Registry::Default()
                          .NewCounter("tarvel_server_received_bytes_total",
                                      "Bytes read from the tarvel server's connections.")
                          .WithLabels({});
  Counter& sent = Registry::Default()
                      .NewCounter("tarvel_server_sent_bytes_total",
                                  "Bytes written to the tarvel server's connections.")
                      .WithLabels({});
  Family<Counter>& refused = Registry::Default().NewCounter(
      "tarvel_server_frames_refused_total",
      "Frames the tarvel server refused to read, ending their connection, by reason.", {"reason"});
  Gauge& in_flight_limit =
      Registry::Default()
          .NewGauge("tarvel_server_in_flight_limit",
                    "The most calls the tarvel server runs on workers at once now; 0: no limit.")
          .WithLabels({});
  Counter& malformed_timeouts =
      Registry::Default()
          .NewCounter("tarvel_server_malformed_timeouts_total",
                      "Requests whose tarvel_timeout value was not believed, and so ignored.")
          .WithLabels({});
  Counter* refused_by_reason[4] = {
      &refused.WithLabels({"bad_magic"}), &refused.WithLabels({"bad_type"}),
      &refused.WithLabels({"bad_length"}), &refused.WithLabels({"over_cap"})};
};

ServerFamilies& families() {
  static ServerFamilies* const made = new ServerFamilies();  // used until the process ends
  return *made;
}

// The metrics of one method, resolved once per thread so that a call takes no lock.
struct MethodMetrics {
  std::string service;
  std::string method;
  Counter* by_result[4];  // indexed by CallResult
  Histogram* duration;
};

MethodMetrics& methodMetrics(std::string_view service, std::string_view method) {
  thread_local std::vector<MethodMetrics> cache;
  for (MethodMetrics& entry : cache) {
    if (entry.method == method && entry.service == service) return entry;
  }
  ServerFamilies& f = families();
  cache.push_back(MethodMetrics{std::string(service),
                                std::string(method),
                                {&f.calls.WithLabels({service, method, "ok"}),
                                 &f.calls.WithLabels({service, method, "error"}),
                                 &f.calls.WithLabels({service, method, "deadline"}),
                                 &f.calls.WithLabels({service, method, "overloaded"})},
                                &f.durations.WithLabels({service, method})});
  return cache.back();
}

// When this thread's last read of requests happened, while it handles them; zero otherwise.
thread_local std::chrono::steady_clock::time_point requests_read;

}  // namespace

void OnRequestsRead() {
  if (Enabled()) requests_read = std::chrono::steady_clock::now();
}

void OnRequestsHandled() { requests_read = {}; }

void OnConnectionOpened() {
  if (Enabled()) families().connections.Add(1);
}

void OnConnectionClosed() {
  if (Enabled()) families().connections.Add(-1);
}

void OnBytesReceived(size_t bytes) {
  if (Enabled()) families().received.Inc(bytes);
}

void OnBytesSent(size_t bytes) {
  if (Enabled()) families().sent.Inc(bytes);
}

void OnMalformedTimeout() {
  if (Enabled()) families().malformed_timeouts.Inc();
}

void SetInFlightLimit(size_t limit) {
  if (Enabled()) families().in_flight_limit.Set(static_cast<double>(limit));
}

void OnFrameRefused(FrameRefusal reason) {
  if (Enabled()) families().refused_by_reason[static_cast<int>(reason)]->Inc();
}

std::chrono::steady_clock::time_point OnCallStarted() {
  if (!Enabled()) return {};
  families().in_flight.Add(1);
  if (requests_read != std::chrono::steady_clock::time_point{}) return requests_read;
  return std::chrono::steady_clock::now();
}

void OnCallFinished(std::chrono::steady_clock::time_point started, std::string_view service,
                    std::string_view method, CallResult result) {
  // A call started while metrics were off has no start time and was not counted in flight.
  if (!Enabled() || started == std::chrono::steady_clock::time_point{}) return;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  ServerFamilies& f = families();
  f.in_flight.Add(-1);
  MethodMetrics& m = methodMetrics(service, method);
  m.by_result[static_cast<int>(result)]->Inc();
  m.duration->Observe(elapsed.count());
}

}  // namespace tarvel::metrics
