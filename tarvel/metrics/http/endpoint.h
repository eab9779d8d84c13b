#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/metrics/registry.h"

namespace tarvel::metrics {

// What /healthz reports: success for "healthy", else the reason as the error's text.
using HealthCheck = std::function<base::Error()>;

// The HTTP listener of a process's metrics:
//
//   GET /metrics   200, the registry in the text exposition format 0.0.4
//   GET /healthz   200 "ok" when the health check succeeds, else 503 with its error's text
//
// HEAD is answered like GET without the body; POST, PUT, PATCH, DELETE and OPTIONS get 405
// with "Allow: GET, HEAD" (methods the HTTP library does not know, 400); an unknown path 404.
// Requests with a body, or whose request line or headers exceed 8 KiB, are refused (413, 414 or
// 400) without being read. A few threads serve it, and a connection that stays silent for 5 s is
// closed.
//
// Thread-safety: Start and Stop from one thread; the handlers run on the endpoint's own threads.
class Endpoint {
 public:
  // Listens on `address` ("host:port"; an empty host means this host's first non-loopback IPv4
  // address, as the RPC server's, port 0 a free one) and serves `registry` and `health`, both
  // of which must outlive the endpoint. Fails with a clear error when the address is malformed
  // or cannot be bound.
  static base::Result<std::unique_ptr<Endpoint>> Start(std::string_view address,
                                                       const Registry& registry,
                                                       HealthCheck health);

  ~Endpoint();  // Stop()
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The bound address, "host:port" with the real port.
  const std::string& Addr() const { return addr_; }

  // Stops listening and waits for the requests being answered. Idempotent.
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
