#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/io.h"

namespace tarvel {

// One connection. Reads come from one thread (the connection's read loop); writes may come from
// any number of threads at once, and each Write delivers its bytes as one unit: the bytes of two
// concurrent writes never interleave. Close may be called from any thread and makes a pending
// Read fail. After Close, Read fails with an error containing
// "use of closed network connection".
class Transporter : public Reader, public Writer {
 public:
  // Closes the connection; without one, does nothing and succeeds.
  virtual base::Error Close() = 0;

  // Opens a connection to `address` ("host:port") over `network` ("tcp", "tcp4", "tcp6").
  // On failure no connection is held.
  virtual base::Error Dial(std::string_view network, std::string_view address) = 0;

  // As Dial, but fails once `timeout` has passed without a connection. Transporters that cannot
  // bound the wait dial as Dial does.
  virtual base::Error DialTimeout(std::string_view network, std::string_view address,
                                  std::chrono::milliseconds timeout) {
    (void)timeout;
    return Dial(network, address);
  }

  // The connection's local and peer addresses as "host:port"; empty without a connection.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Hands the connection's descriptor over to the caller, who then owns (and closes) it, so
  // that an event loop can serve the connection; the transporter is left without a connection
  // but keeps its addresses. -1 when the transporter has no descriptor to give (the default).
  // Called by the one owner of a connection before any other thread uses it.
  virtual int ReleaseFd() { return -1; }
};

using TransporterPtr = std::shared_ptr<Transporter>;

// The outcome of ServerTransporter::Accept. `temporary` marks a failure that may pass by itself
// (out of descriptors, interrupted, would block, timed out, or the pending connection was reset
// or aborted before it was accepted); the closing of the listener is never temporary.
struct Accepted {
  TransporterPtr transporter;  // set exactly when `error` is success
  base::Error error;
  bool temporary = false;
};

// A listening endpoint.
//
// Thread-safety: Accept is called from one thread (the accept loop); Close may be called from
// any thread and makes a pending and every later Accept fail.
class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;

  // Waits for the next incoming connection.
  virtual Accepted Accept() = 0;

  // Closes the listener; without one, does nothing and succeeds.
  virtual base::Error Close() = 0;

  // Starts listening on `address` ("host:port"; an empty host means all interfaces).
  virtual base::Error Listen(std::string_view network, std::string_view address) = 0;

  // The address the listener is bound to ("host:port", the real port when 0 was asked for);
  // empty before Listen succeeded.
  virtual std::string Addr() const = 0;
};

using ServerTransporterPtr = std::unique_ptr<ServerTransporter>;

using TransporterFactory = std::function<TransporterPtr()>;
using ServerTransporterFactory = std::function<ServerTransporterPtr()>;

// Installs the process-wide factories of connections (not yet dialled) and listeners (not yet
// listening), replacing earlier ones. Meant for start-up; safe from any thread.
void RegisterTransporter(TransporterFactory transporter, ServerTransporterFactory server);

// A new transporter from the installed factory; nullptr when none is installed.
TransporterPtr NewTransporter();

// A new server transporter from the installed factory; nullptr when none is installed.
ServerTransporterPtr GetServerTransporter();

}  // namespace tarvel
