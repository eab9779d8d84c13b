#include "tarvel/metrics/server_metrics.h"

#include <array>
#include <deque>
#include <string>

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
  Counter& plain_calls =
      Registry::Default()
          .NewCounter("tarvel_server_plain_calls_total",
                      "Calls taken without TLS on a port that speaks TLS and plain tarvel both.")
          .WithLabels({});
  Counter* refused_by_reason[4] = {
      &refused.WithLabels({"bad_magic"}), &refused.WithLabels({"bad_type"}),
      &refused.WithLabels({"bad_length"}), &refused.WithLabels({"over_cap"})};
};

ServerFamilies& families() {
  static ServerFamilies* const made = new ServerFamilies();  // used until the process ends
  return *made;
}

// Made while the process starts, so that a scrape shows them before the first connection.
[[maybe_unused]] const ServerFamilies& server_families_registered = families();

// The metrics of one method, resolved once per thread so that a call takes no lock.
struct MethodMetrics {
  std::string service;
  std::string method;
  Counter* by_result[4];  // indexed by CallResult
  Histogram* duration;
};

MethodMetrics& methodMetrics(std::string_view service, std::string_view method) {
  thread_local std::deque<MethodMetrics> cache;  // entries stay put: calls of a read point at them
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

// The calls of that read finished on this thread and not yet counted: one entry per method and
// result, few in practice (a read brings calls of a client, mostly of one method).
struct FinishedCalls {
  MethodMetrics* method;
  CallResult result;
  uint64_t count;
};
constexpr size_t kMaxFinishedKinds = 4;
thread_local std::array<FinishedCalls, kMaxFinishedKinds> finished_calls;
thread_local size_t finished_kinds = 0;

// Counts the finished calls of the read as ending `elapsed` after it.
void countFinishedCalls(std::chrono::duration<double> elapsed) {
  int64_t total = 0;
  for (size_t i = 0; i < finished_kinds; ++i) {
    const FinishedCalls& calls = finished_calls[i];
    calls.method->by_result[static_cast<int>(calls.result)]->Inc(calls.count);
    calls.method->duration->Observe(elapsed.count(), calls.count);
    total += static_cast<int64_t>(calls.count);
  }
  finished_kinds = 0;
  families().in_flight.Add(-total);
}

}  // namespace

void OnRequestsRead() {
  if (Enabled()) requests_read = std::chrono::steady_clock::now();
}

void OnRequestsHandled() {
  if (finished_kinds != 0) countFinishedCalls(std::chrono::steady_clock::now() - requests_read);
  requests_read = {};
}

void OnMethodRegistered(std::string_view service, std::string_view method) {
  ServerFamilies& f = families();
  f.calls.WithLabels({service, method, "ok"});
  f.calls.WithLabels({service, method, "error"});
  f.durations.WithLabels({service, method});
}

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

void OnPlainCall() {
  if (Enabled()) families().plain_calls.Inc();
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
  MethodMetrics& m = methodMetrics(service, method);
  if (started == requests_read) {  // started by this thread's current read: counted at its end
    for (size_t i = 0; i < finished_kinds; ++i) {
      if (finished_calls[i].method == &m && finished_calls[i].result == result) {
        ++finished_calls[i].count;
        return;
      }
    }
    if (finished_kinds < kMaxFinishedKinds) {
      finished_calls[finished_kinds++] = {&m, result, 1};
      return;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  families().in_flight.Add(-1);
  m.by_result[static_cast<int>(result)]->Inc();
  m.duration->Observe(elapsed.count());
}

}  // namespace tarvel::metrics
