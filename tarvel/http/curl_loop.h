#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/event_loop.h"

namespace tarvel::http {

using HttpOutcome = base::Result<base::HttpResponse>;

// HTTP exchanges on an event loop: libcurl's multi interface with its sockets and its timer
// watched by the loop (curl_multi_socket_action), so that an exchange waiting for its answer
// holds no thread. Each exchange follows the same rules as base::HttpClient::Do (one
// implementation, base::HttpExchange): the request's time limit, the options' maximum body and
// proxy, the same error texts. Connections are kept alive and reused across the exchanges of
// one loop.
//
// One driver serves one loop; ForThisLoop gives the calling loop's own, made on first use and
// ended when the loop's thread ends (exchanges still under way then end with an error).
//
// Example, in a coroutine running on a loop thread (tarvel/runtime/async.h):
//   base::Result<tarvel::http::CurlLoop*> curl = tarvel::http::CurlLoop::ForThisLoop();
//   if (!curl.ok()) co_return curl.error;
//   tarvel::http::HttpOutcome answer = co_await curl.value->Do(request, options);
//
// Thread-safety: everything but ForThisLoop must be called on the loop's thread.
class CurlLoop {
 public:
  using Done = std::function<void(HttpOutcome outcome)>;

  // The driver of the event loop whose thread calls this; an error on any other thread or
  // when curl cannot be set up.
  static base::Result<CurlLoop*> ForThisLoop();

  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Starts `request` under `options`; `done` gets the outcome once, on the loop's thread and
  // never inside Start. `done` may start further exchanges.
  void Start(base::HttpRequest request, const base::HttpClientOptions& options, Done done);

  // Start for a coroutine on the loop: co_await gives the outcome. The caller's deadline
  // (base::CurrentDeadline, which the call's cancellation brings forward) ends the wait early
  // with base::ErrDeadlineExceeded and ends the exchange; the request's own time limit should
  // not be longer (base::TimeLimit). The second form uses the default
  // options. (GCC 12 destroys a braced temporary made inside a co_await expression twice,
  // e.g. `{}` for the options: pass a named value or use the second form.)
  runtime::Async<HttpOutcome> Do(base::HttpRequest request, base::HttpClientOptions options);
  runtime::Async<HttpOutcome> Do(base::HttpRequest request);

  // Exchanges started and not yet done.
  size_t Running() const { return running_.size(); }

 private:
  struct Transfer;
  class SocketWatch;
  class TimerWatch;

  CurlLoop(runtime::EventLoop& loop, CURLM* multi);
  // Start, giving the transfer's handle (nullptr when it did not start) / ends a transfer
  // still under way without telling its caller.
  CURL* start(base::HttpRequest request, const base::HttpClientOptions& options, Done done);
  void abandon(CURL* easy);

  static int onSocketChange(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
  static int onTimerChange(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* self, curl_socket_t fd);
  void forget(curl_socket_t fd);
  void act(curl_socket_t fd, int events);
  void finishDone();
  CURL* takeHandle();
  void giveHandle(CURL* easy);

  runtime::EventLoop& loop_;
  CURLM* const multi_;
  std::unique_ptr<TimerWatch> timer_;  // armed for curl's next time-out
  // The sockets curl watches or watched. A connection socket that curl no longer watches
  // (idle in its cache between transfers) stays in the loop's set until it is closed or
  // shows an event, so that its next transfer needs no system call to watch it again.
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets_;
  // The connection sockets curl opened and closes through openSocket and closeSocket; only
  // these stay in the set unwatched, as only their closing is seen.
  std::unordered_set<curl_socket_t> connection_sockets_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
  std::vector<CURL*> idle_handles_;
};

}  // namespace tarvel::http
