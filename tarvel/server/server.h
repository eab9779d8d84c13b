#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/filter.h"
#include "tarvel/header.h"
#include "tarvel/method_table.h"
#include "tarvel/server/in_flight_limit.h"
#include "tarvel/server/tls_option.h"

namespace tarvel {

// The metadata key of a call that wants no reply.
inline constexpr std::string_view kIgnoreReplyKey = "tarvel_ignore_reply";

namespace runtime {
class LoopGroup;
class WorkerPool;
}  // namespace runtime

// Options of NewServer.
struct ServerOption {
  // How the accept loop waits before retrying after a temporary accept failure. Defaults to
  // sleeping; tests replace it to observe the back-off without waiting.
  std::function<void(std::chrono::nanoseconds)> accept_retry_sleep;

  // Bytes of requests being read or waiting for or running their call, for the whole server
  // (frames stay capped at 64 MiB each), the unfinished frames connections keep included. A
  // connection whose next bytes do not fit is not read until enough is freed, but for the
  // whole frames already in its socket; nothing is dropped. Whole frames under 64 KiB never
  // wait.
  size_t request_budget = size_t{256} << 20;

  // The event loops that serve the connections and the pool that runs the calls that may
  // block; the process-wide ones (runtime::SharedLoopGroup, runtime::SharedWorkerPool) when
  // null. They must outlive the server and its connections.
  runtime::LoopGroup* loops = nullptr;
  runtime::WorkerPool* workers = nullptr;

  // How many calls may run on workers at once (see InFlightLimit); calls over it are answered
  // kOverloaded ("tarvel.server: overloaded") at once, without running. Default: no limit.
  InFlightLimit max_in_flight;
  // While the limit refuses calls (one was refused within the last 100 ms), a connection that
  // becomes readable is read this long later instead of at once, so that each read and each
  // reply write carries several calls where it would carry one: under overload the server then
  // spends its CPU on calls rather than on a system call or two per refusal. It adds up to this
  // much (rounded up to the millisecond) to every call read meanwhile. Zero reads at once.
  std::chrono::milliseconds overload_read_delay{2};

  // Bounds on what one peer may make the server hold. A connection past either of the first
  // two is not read until it is back under them; nothing is dropped.
  // Bytes of replies queued on one connection that its peer has not taken yet.
  size_t max_queued_reply_bytes = size_t{4} << 20;
  // Calls of one connection started and not yet ended.
  size_t max_calls_per_connection = 1024;
  // How long an unfinished frame may wait for its next byte: then its connection is closed and
  // the budget its bytes held is given back. Time spent waiting for budget or for the bounds
  // above does not count.
  std::chrono::milliseconds frame_progress_timeout{20'000};
  // How long Close waits for queued replies to be written before it shuts their connections,
  // and for the calls it cancelled to end.
  std::chrono::milliseconds close_reply_timeout{10'000};

  // The stop (Close): how long the server goes on serving after it withdrew from the registry,
  // so that callers who find it by name learn of it first; and how long it then waits for the
  // calls in flight before it cancels them (negative: no limit).
  std::chrono::milliseconds stop_delay{0};
  std::chrono::milliseconds stop_timeout{-1};

  // TLS on the port; off by default. With mode on or both, NewServer loads the files (and fails
  // when they do not load), a caller's client certificate names are in its calls' contexts
  // (tarvel/server/peer.h), and connections in their handshake count as connections; their
  // sessions are bounded apart from request_budget (ServerTlsOption::max_handshakes).
  ServerTlsOption tls;
};

// A tarvel server: one registered service made into a network service.
//
// Each accepted connection is served by one event loop: it reads what the socket has, decodes
// every whole frame of it in place and starts each call. Echo frames and methods declared
// CallKind::kNonBlocking run on the loop; coroutine methods (CallKind::kCoroutine) run on the
// loop too and suspend there while they wait; other calls run on the worker pool, so a slow
// call never delays another call or connection. Replies go out in the order the calls finish.
//
// Deadlines: a request whose metadata holds "tarvel_timeout" (tarvel/call_timeout.h) has a
// deadline, counted from when its frame is decoded and carried in the call's Context. A call
// whose deadline has passed when its method would start (it waited for a worker, say) is
// answered kDeadlineExceeded ("tarvel.server: deadline exceeded") without running; a method
// runs within a base::DeadlineScope of it, so that the database pool and the user-centre
// client below it cut their waits to it. A method that overruns its deadline still replies.
//
// Cancellation: a call whose caller hangs up, or that Close gives up on, is cancelled
// (base::Cancellation): its deadline comes forward to that moment, so that a suspended
// coroutine method is resumed and gives up its waits as at its deadline, and a call not yet
// started does not start. Nobody reads the reply of a call whose caller has gone; a call that
// Close gave up on is answered kShuttingDown.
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

  // Stops the server in order:
  // 1. deregisters from the process-wide registry (after a registration still under way);
  // 2. goes on serving as before for ServerOption::stop_delay;
  // 3. closes the listener: from then on a call that arrives on an open connection is
  //    answered kShuttingDown ("tarvel.server: shutting down") at once, without running;
  // 4. waits for the calls in flight, at most ServerOption::stop_timeout;
  // 5. cancels the calls still running: a suspended coroutine call is resumed as at its
  //    deadline, gives up its waits and is answered kShuttingDown; a blocking call is answered
  //    when it ends (Close waits close_reply_timeout for them);
  // 6. waits for the replies to be written or to fail (at most close_reply_timeout), closes
  //    the connections and drops the service.
  // A second Close, also while the first waits, returns at once.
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
