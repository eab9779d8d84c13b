#pragma once

// The server's parts, shared by its files: server.cc (lifecycle), server_accept.cc (accept
// loop), server_dispatch.cc (calls) and server_connection.cc (a connection on its loop).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvel/codec.h"
#include "tarvel/errors.h"
#include "tarvel/metrics/server_metrics.h"
#include "tarvel/protocol.h"
#include "tarvel/registry.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/runtime/wait_group.h"
#include "tarvel/runtime/worker_pool.h"
#include "tarvel/server/handshake_gate.h"
#include "tarvel/server/limiter.h"
#include "tarvel/server/refusal_log.h"
#include "tarvel/server/request_budget.h"
#include "tarvel/server/server.h"
#include "tarvel/service.h"
#include "tarvel/status.h"
#include "tarvel/tls/context_holder.h"
#include "tarvel/transport.h"

namespace tarvel {

class Connection;

class server : public Server, public std::enable_shared_from_this<server> {
 public:
  server(std::string name, ServerOption option, std::shared_ptr<const Protocol> protocol,
         std::shared_ptr<const Codec> codec, ServerTransporterPtr tr);
  ~server() override;

  void AddFilter(ServerFilterPtr filter) override;
  base::Error Close() override;
  base::Error Register(Receiver receiver, const std::map<std::string, std::string>&) override;
  base::Error Serve(std::string_view network, std::string_view address) override;
  std::string ListenAddr() const override;

  // For connections: starts the call of one request decoded from a frame of `frame_length`
  // bytes of `conn`. With `budget_held` the connection has
  // taken those bytes of the request budget, and the call gives them back when it ends;
  // otherwise the call takes them itself if it does not end on the loop.
  const Protocol& protocol() const { return *protocol_; }
  RequestBudget& budget() { return budget_; }
  void dispatch(const std::shared_ptr<Connection>& conn, MessagePtr request, size_t frame_length,
                bool budget_held);
  // For connections: whether the in-flight limit has refused a call within the last 100 ms.
  bool refusingCalls() const;
  // A connection's read pass, inside which every dispatch happens, counts as in flight for
  // Close from its start to its end, so that the calls it runs on the loop need no count of
  // their own; calls handed to workers count themselves. Replies a connection holds for the end
  // of its loop's turn count the same way until they are written.
  void passStarted() { wg_.Add(); }
  void passEnded() { wg_.Done(); }
  const ServerOption& option() const { return option_; }
  // A connection's replies did not all fit its socket / its queue is empty again (written or
  // dropped): Close waits for every connection that has replies left.
  void repliesQueued();
  void repliesWritten();
  // What the connections' TLS handshakes may take (mode on or both).
  HandshakeGate& handshakes() { return handshakes_; }
  // The TLS context for a new connection (mode on or both).
  tls::ContextPtr tlsContext() const { return tls_->Current(); }
  // Loads the TLS files when the mode asks for them.
  base::Error loadTls();

 private:
  class Call;
  class MethodCall;
  // The call runCall runs on this thread, for a coroutine method to take over.
  static thread_local Call* running_call_;

  std::vector<ServerFilterPtr> filters() const;
  ServiceInfo info() const;

  base::Error serve(std::string_view network, std::string_view address);
  // Listens and runs the accept loop until it ends: ErrShutdown after Close, else the failure.
  base::Error listenAndAccept(std::string_view network, std::string_view address);
  base::Error registerService();
  base::Error acceptLoop();
  void adopt(TransporterPtr transporter);
  void runCall(Call& call);
  // Answers `request` with `text` without running it, counted as `result`.
  void refuse(Connection& conn, MessagePtr request, const ServiceMap::Found& found, size_t budget,
              std::string_view text, RefusalLog& log, metrics::CallResult result);
  void noteRefusal();
  void handleRequest(const Context& ctx, Message& request, Message& reply, Transporter& tr);
  void startCoroutine(const Context& ctx, const ServiceMap::Found& found, Message& request,
                      Message& reply, Transporter& tr);
  runtime::Async<void> serveCoroutine(Context ctx, ServiceMap::Found found, Message& request,
                                      Message& reply, Transporter& tr);
  void writeErrorResponse(Message& reply, Transporter& tr, std::string_view text);
  // An error reply of one of the server's own limits, its line coalesced in `log`.
  void writeRefusal(Message& reply, Transporter& tr, std::string_view text, RefusalLog& log);
  void writeErrorReply(Message& reply, Transporter& tr, std::string_view text);
  // The line logged for an error reply with `text`.
  static std::string errorReplyLine(std::string_view text);
  void writeMessage(Message& reply, Transporter& tr);
  base::Error close();
  // Waits for the calls in flight, at most ServerOption::stop_timeout; false when some are left.
  bool waitForCalls();
  void waitForReplies();
  void startSweeper();
  void stopSweeper();

  // Constant after construction.
  ServerOption option_;
  const std::shared_ptr<const Protocol> protocol_;
  const std::shared_ptr<const Codec> codec_;
  const ServerTransporterPtr tr_;
  runtime::WorkerPool& workers_;

  mutable std::mutex mutex_;
  ServiceInfo info_;                      // GUARDED_BY(mutex_)
  std::vector<ServerFilterPtr> filters_;  // GUARDED_BY(mutex_)
  std::string listen_addr_;               // GUARDED_BY(mutex_)

  // Set by Serve before any connection is accepted; read by calls.
  RequestHandlerFunc reqHandler_;
  runtime::LoopGroup* loops_ = nullptr;

  // Listen and the closing of the listener exclude each other, so that a Close racing with
  // Serve never leaves a listener open.
  std::mutex listener_mutex_;
  // Close deregisters only once a registration under way has finished, so that nothing stays
  // registered after Close.
  std::mutex registry_mutex_;
  std::condition_variable registered_;
  bool registering_ = false;  // GUARDED_BY(registry_mutex_)

  ServiceMap serviceMap_;
  // Close has begun (it withdraws and may go on serving for stop_delay); status_ turns closing
  // once the listener is to close.
  std::atomic<bool> stopping_{false};
  Status status_;
  runtime::WaitGroup wg_;
  RequestBudget budget_;
  // Null without a limit (max_in_flight of kind kNone).
  const std::unique_ptr<Limiter> limiter_ =
      option_.max_in_flight.kind == InFlightLimit::Kind::kNone
          ? nullptr
          : std::make_unique<Limiter>(option_.max_in_flight, Limiter::Clock::now());
  // When the limit last refused a call (steady clock, ns; 0: never), kept to the millisecond.
  std::atomic<int64_t> last_refusal_ns_{0};

  // The lines of the replies "overloaded" and "deadline exceeded", which come in floods.
  RefusalLog overloaded_log_{errorReplyLine(kOverloaded), std::chrono::seconds(1)};
  RefusalLog deadline_log_{errorReplyLine(kDeadlineExceeded), std::chrono::seconds(1)};
  RefusalLog shutting_down_log_{errorReplyLine(kShuttingDown), std::chrono::seconds(1)};

  // Connections with replies queued.
  std::mutex replies_mutex_;
  std::condition_variable replies_written_;
  size_t unwritten_ = 0;  // GUARDED_BY(replies_mutex_)

  HandshakeGate handshakes_{option_.tls.max_handshakes, option_.tls.mode != TlsMode::kOff};

  // The TLS files, made anew by the sweeper when they change; null with TLS off.
  std::unique_ptr<tls::ContextHolder> tls_;

  // Closes the connections whose unfinished frames made no progress in time; started by serve
  // (under listener_mutex_) and stopped by close.
  std::thread sweeper_;  // GUARDED_BY(listener_mutex_)
  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  bool sweeper_stop_ = false;  // GUARDED_BY(sweeper_mutex_)
};

}  // namespace tarvel
