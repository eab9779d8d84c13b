#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarvel/metrics/http/request_head.h"
#include "tarvel/metrics/registry.h"

namespace tarvel::metrics {

// What /healthz reports: success for "healthy", else the reason as the error's text. It should
// return within a bounded time: requests for /healthz wait for it.
using HealthCheck = std::function<base::Error()>;

// One health path of an endpoint: GET `path` answers 200 "ok" when `check` succeeds, else 503
// with its error's text.
struct HealthRoute {
  std::string path;  // such as "/healthz"
  HealthCheck check;
  // The check is answered at once on the endpoint's loop, so it must not block (it reads flags
  // or counters). Otherwise it runs on the endpoint's health thread.
  bool quick = false;
};

// Limits of an endpoint; the defaults suit a scraper, health checkers and hostile neighbours.
struct EndpointOptions {
  // Connections held at once. A connection beyond it displaces the one that has waited
  // longest for its peer, for a request head or to take an answer; when every connection
  // waits for a health check, it is closed.
  size_t max_connections = 1024;
  // The time a connection has for a whole request head, from when it was accepted or its last
  // answer was written. Past it the connection is closed, with 408 when part of a head came.
  std::chrono::milliseconds head_limit{1500};
  // The time the peer has to take an answer; past it the connection is closed.
  std::chrono::milliseconds write_limit{5000};
  HeadLimits head = {};  // 8 KiB, 64 header fields
};

// The HTTP/1.1 listener of a process's metrics:
//
//   GET /metrics   200, the registry in the text exposition format 0.0.4
//   GET /healthz   200 "ok" when the health check succeeds, else 503 with its error's text
//   (and each further HealthRoute the same way, at its own path)
//
// HEAD is answered like GET without the body; any other method gets 405 with
// "Allow: GET, HEAD"; an unknown path 404. A request with a body is refused with 413 without
// its body being read; a request line over 8 KiB with 414, a head over 8 KiB or with more than
// 64 header fields with 431, a malformed head with 400; the connection is closed after each of
// these. Connections are kept alive (HTTP/1.1 unless "Connection: close"), requests on one
// connection answered in order.
//
// Pipelined requests are answered one at a time: the next request of a connection is read only
// once the kernel has sent all of the last answer, so a peer that does not read holds one
// answer, whatever it sent. A connection gets at most 16 answers per turn of the loop, then
// yields to the others.
//
// One event loop of its own serves every connection, and /metrics is built on it; health
// checks that are not quick run on a thread of their own, one at a time, and every request of
// a path that waits while a check runs is answered by the next check of that path. So no connection
// holds a thread, and slow or idle clients only hold their connection, for at most head_limit.
//
// Thread-safety: Start and Stop from one thread; the registry is read and the health check
// called on the endpoint's own threads.
class Endpoint {
 public:
  // Listens on `address` ("host:port"; an empty host means this host's first non-loopback IPv4
  // address, as the RPC server's, port 0 a free one) and serves `registry` and `health`, both
  // of which must outlive the endpoint. Fails with a clear error when the address is malformed
  // or cannot be bound.
  static base::Result<std::unique_ptr<Endpoint>> Start(std::string_view address,
                                                       const Registry& registry, HealthCheck health,
                                                       EndpointOptions options = {});
  // As above with the health paths `health` (none of them "/metrics") in place of /healthz.
  static base::Result<std::unique_ptr<Endpoint>> Start(std::string_view address,
                                                       const Registry& registry,
                                                       std::vector<HealthRoute> health,
                                                       EndpointOptions options = {});

  ~Endpoint();  // Stop()
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The bound address, "host:port" with the real port.
  const std::string& Addr() const { return addr_; }

  // Stops listening, waits for a health check under way and closes every connection.
  // Idempotent.
  void Stop();

 private:
  struct State;
  explicit Endpoint(std::unique_ptr<State> state, std::string addr);

  std::unique_ptr<State> state_;
  std::string addr_;
};

// Splits "host:port" into its host and port (0..65535); fails with a text naming `address`.
base::Error SplitHostPort(std::string_view address, std::string* host, int* port);

}  // namespace tarvel::metrics
