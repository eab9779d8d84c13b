#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

// The tarvel server's metrics, recorded through these hooks by whatever core runs the server:
//
//   tarvel_server_calls_total{service,method,result}   counter, result "ok", "error",
//                                                       "deadline" or "overloaded"
//   tarvel_server_call_duration_seconds{service,method} histogram
//   tarvel_server_calls_in_flight                       gauge
//   tarvel_server_connections                           gauge of open connections
//   tarvel_server_received_bytes_total                  counter
//   tarvel_server_sent_bytes_total                      counter
//   tarvel_server_frames_refused_total{reason}          counter
//   tarvel_server_in_flight_limit                       gauge: the limit of calls on workers
//                                                       now (0: none)
//   tarvel_server_malformed_timeouts_total              counter of "tarvel_timeout" values
//                                                       not believed
//   tarvel_server_plain_calls_total                     counter of the calls taken without TLS
//                                                       on a port that speaks both (mode both)
//
// Each hook is a few relaxed atomic adds on per-thread shards, and does nothing while
// metrics::Enabled() is off. The families are in Registry::Default() from the start of the
// process.
//
// Thread-safety: every hook may be called from any thread.
namespace tarvel::metrics {

// Why the frame decoder refused a frame; the reason label is the lower-case name.
enum class FrameRefusal {
  kBadMagic,   // "bad_magic": the first two bytes are not the magic
  kBadType,    // "bad_type": the protocol type byte is not 0
  kBadLength,  // "bad_length": total length below a frame's head, or header length past it
  kOverCap,    // "over_cap": total length above the frame size limit
};

// The service and method labels of calls whose service or method is not registered, so that
// names sent by peers never grow the label sets.
inline constexpr std::string_view kUnknownName = "unknown";

// `method` of `service` can be called: its calls and durations show at zero until its first
// call. Records even while metrics are off.
void OnMethodRegistered(std::string_view service, std::string_view method);

void OnConnectionOpened();
void OnConnectionClosed();
void OnBytesReceived(size_t bytes);
void OnBytesSent(size_t bytes);
void OnFrameRefused(FrameRefusal reason);

// How a call ended, the result label.
enum class CallResult {
  kOk,          // "ok": answered with its reply
  kError,       // "error": answered with an error, or it failed without a reply
  kDeadline,    // "deadline": its caller's deadline passed before or while it ran
  kOverloaded,  // "overloaded": refused at the limit of calls in flight, not run
};

void OnMalformedTimeout();
// A request came without TLS to a server in TLS mode both.
void OnPlainCall();
void SetInFlightLimit(size_t limit);

// A read of this thread brought requests: the calls this thread starts until
// OnRequestsHandled count their duration from now, which saves a clock reading per call when
// one read brings many. Calls started on other threads read the clock themselves. The calls
// that also finish on this thread before OnRequestsHandled (those run on the loop, whose
// answers are written together after the read) stay in flight until then, and are counted
// and observed together there with the duration from the read to that moment: one clock
// reading and one observation for all the calls of the read.
void OnRequestsRead();
void OnRequestsHandled();

// A call is dispatched: counts it in flight. Returns its start, for OnCallFinished.
std::chrono::steady_clock::time_point OnCallStarted();
// The call that OnCallStarted counted has been answered (or needs no answer): no longer in
// flight; counted under its service and method with its result, and its duration observed.
// The names must be those of a registered method, or kUnknownName.
void OnCallFinished(std::chrono::steady_clock::time_point started, std::string_view service,
                    std::string_view method, CallResult result);

// OnCallStarted at construction and OnCallFinished at destruction, for a call handled within
// one scope: unknown/unknown and "error" unless told otherwise.
class CallScope {
 public:
  CallScope() : started_(OnCallStarted()) {}
  ~CallScope() { OnCallFinished(started_, service_, method_, result_); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The registered method the call was dispatched to. The views must outlive the scope.
  void Identify(std::string_view service, std::string_view method) {
    service_ = service;
    method_ = method;
  }
  void Succeeded() { result_ = CallResult::kOk; }
  void Ended(CallResult result) { result_ = result; }

 private:
  const std::chrono::steady_clock::time_point started_;
  std::string_view service_ = kUnknownName;
  std::string_view method_ = kUnknownName;
  CallResult result_ = CallResult::kError;
};

}  // namespace tarvel::metrics
