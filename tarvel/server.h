#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/filter.h"
#include "tarvel/header.h"
#include "tarvel/method_table.h"

namespace tarvel {

// The metadata key of a call that wants no reply.
inline constexpr std::string_view kIgnoreReplyKey = "tarvel_ignore_reply";

// Options of NewServer.
struct ServerOption {
  // How the accept loop waits before retrying after a temporary accept failure. Defaults to
  // sleeping; tests replace it to observe the back-off without waiting.
  std::function<void(std::chrono::nanoseconds)> accept_retry_sleep;
};

// A tarvel server: one registered service made into a network service.
//
// Calling order: NewServer; AddFilter any number of times and Register; Serve on a thread that
// it occupies until serving ends; Close from any other thread.
//
// Thread-safety: Register, Close and ListenAddr may be called from any thread, also while the
// server serves. AddFilter belongs before Serve.
class Server {
 public:
  virtual ~Server() = default;

  // Appends a filter; the first one added is the outermost.
  virtual void AddFilter(ServerFilterPtr filter) = 0;

  // Stops the server in order: waits for the calls in flight, closes the listener,
  // deregisters from the process-wide registry and drops the service. A second Close does
  // nothing. Accepted connections are not closed: their read loops end after their next frame
  // or when the peer closes.
  virtual base::Error Close() = 0;

  // Registers the service object under the server's name (see method_table.h). `metadata` has
  // no effect.
  virtual base::Error Register(Receiver receiver,
                               const std::map<std::string, std::string>& metadata) = 0;

  // Announces the server in the process-wide registry, listens on `address` ("host:port"; an
  // empty host or 0.0.0.0 means this host's own IPv4 address, GetLocalIPv4) and serves until
  // Close; then returns ErrShutdown. Returns at once without error when the server is closing.
  virtual base::Error Serve(std::string_view network, std::string_view address) = 0;

  // The address the listener is bound to (with the real port when port 0 was asked for), once
  // Serve listens; empty before.
  virtual std::string ListenAddr() const = 0;
};

using ServerPtr = std::shared_ptr<Server>;

// A server named `name` with the process-wide protocol, codec and a new server transporter.
// Fails with "transporter undefined", "protocol undefined" or "codec undefined".
base::Result<ServerPtr> NewServer(std::string name, ServerOption option = {});

}  // namespace tarvel
