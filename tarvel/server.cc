/*
 * Serves remote calls: accepts connections, decodes requests, invokes the registered method and
 * writes the reply. Serve wraps the handler and the serving stage in the filters, registers the
 * address, listens and then stays in acceptLoop. Each connection is read by serveTransport on the
 * shared worker pool, and each request becomes a Call that passes through runCall and the filters
 * to handleRequest. The closing status and the count of calls in flight tie these threads to
 * close(), which stops new work first and then waits for the calls. Services are looked up per
 * request, so they can be registered independently of the connections.
 */
#include "tarvel/server.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvel/buffered_reader.h"
#include "tarvel/codec.h"
#include "tarvel/errors.h"
#include "tarvel/logger.h"
#include "tarvel/protocol.h"
#include "tarvel/registry.h"
#include "tarvel/service.h"
#include "tarvel/status.h"
#include "tarvel/transport.h"
#include "tarvel/util/bufferpool/bufferpool.h"
#include "tarvel/util/duration.h"
#include "tarvel/util/local_ipv4.h"
#include "tarvel/wait_group.h"
#include "tarvel/worker_pool.h"

namespace tarvel {

// The list is const and empty. Each server copies it at construction, so AddFilter extends that
// server's own list and leaves this one alone.
const std::vector<ServerFilterPtr>& DefaultServerFilters() {
  static const std::vector<ServerFilterPtr> filters;
  return filters;
}

namespace {

using std::chrono::milliseconds;

// After temporary failures acceptLoop waits 5, 10, 20, 40, 80, 160, 320 and 640 ms, then stays at
// 1000 ms because 1280 exceeds the maximum.
constexpr milliseconds kFirstAcceptDelay{5};
constexpr milliseconds kMaxAcceptDelay{1000};

// Keeps empty parts: ":80" split at ':' gives "" and "80", and a text without the separator comes
// back as a single part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Must be owned by a shared_ptr, as NewServer arranges: acceptLoop and serveTransport call
// shared_from_this so that queued tasks keep the server alive.
class server : public Server, public std::enable_shared_from_this<server> {
 public:
  server(std::string name, ServerOption option, std::shared_ptr<const Protocol> protocol,
         std::shared_ptr<const Codec> codec, ServerTransporterPtr tr)
      : option_(std::move(option)),
        protocol_(std::move(protocol)),
        codec_(std::move(codec)),
        tr_(std::move(tr)),
        filters_(DefaultServerFilters()) {
    info_.Name = std::move(name);
    if (!option_.accept_retry_sleep) {
      option_.accept_retry_sleep = [](std::chrono::nanoseconds d) {
        std::this_thread::sleep_for(d);
      };
    }
  }

  // Serve and Close each take their own snapshot of the list. A filter added while the server is
  // running no longer wraps requests, but it still takes part in a later Close.
  void AddFilter(ServerFilterPtr filter) override {
    std::lock_guard lock(mutex_);
    filters_.push_back(std::move(filter));
  }

  base::Error Close() override;
  base::Error Register(Receiver receiver, const std::map<std::string, std::string>&) override;
  base::Error Serve(std::string_view network, std::string_view address) override;

  std::string ListenAddr() const override {
    std::lock_guard lock(mutex_);
    return listen_addr_;
  }

 private:
  // Returns a copy so that the filters' own code runs without mutex_ held; a filter may then call
  // methods such as ListenAddr that lock it.
  std::vector<ServerFilterPtr> filters() const {
    std::lock_guard lock(mutex_);
    return filters_;
  }
  ServiceInfo info() const {
    std::lock_guard lock(mutex_);
    return info_;
  }

  base::Error serve(std::string_view network, std::string_view address);
  base::Error acceptLoop();
  struct Connection;
  class Call;
  void serveTransport(const std::shared_ptr<Connection>& conn);
  void runCall(Call& call);
  void handleRequest(const Context& ctx, Message& request, Message& reply, Transporter& tr);
  void writeErrorResponse(Message& reply, Transporter& tr, std::string_view text);
  void writeMessage(Message& reply, Transporter& tr);
  base::Error close();

  // Constant after construction.
  ServerOption option_;
  const std::shared_ptr<const Protocol> protocol_;
  const std::shared_ptr<const Codec> codec_;
  const ServerTransporterPtr tr_;

  mutable std::mutex mutex_;
  ServiceInfo info_;                      // GUARDED_BY(mutex_)
  std::vector<ServerFilterPtr> filters_;  // GUARDED_BY(mutex_)
  std::string listen_addr_;               // GUARDED_BY(mutex_)

  // Set by Serve before any connection is accepted; read by request tasks.
  RequestHandlerFunc reqHandler_;

  // Listen and the closing of the listener exclude each other, so that a Close racing with
  // Serve never leaves a listener open.
  std::mutex listener_mutex_;
  std::mutex close_mutex_;  // one Close at a time

  ServiceMap serviceMap_;
  Status status_;
  WaitGroup wg_;
};

base::Error server::Register(Receiver receiver, const std::map<std::string, std::string>&) {
  base::Result<std::shared_ptr<const service>> svc = newService(info().Name, std::move(receiver));
  if (!svc.ok()) return svc.error;
  if (!serviceMap_.Insert(svc.value)) {
    return base::Error::New("tarvel.server.Register: service already defined: " + svc.value->name);
  }
  return {};
}

base::Error server::Serve(std::string_view network, std::string_view address) {
  std::vector<std::string_view> parts = splitAll(address, ':');
  // Exactly one colon is allowed, so an IPv6 literal, which brings more colons, is refused.
  if (parts.size() != 2) return base::Error::New("serve addr invalid");
  std::string addr(address);
  // The resulting string goes both into info_ for the registry and down to Listen, so an empty or
  // wildcard host is replaced by a concrete one in both places.
  if (parts[0].empty() || parts[0] == "0.0.0.0") {
    addr = util::GetLocalIPv4() + ":" + std::string(parts[1]);
  }
  {
    std::lock_guard lock(mutex_);
    info_.Addr = addr;
  }

  std::vector<ServerFilterPtr> wrapping = filters();
  RequestHandlerFunc handler = [this](const Context& ctx, Message& request, Message& reply,
                                      Transporter& tr) { handleRequest(ctx, request, reply, tr); };
  ServeFunc stage = [this](std::string_view n, std::string_view a) { return serve(n, a); };
  // Wrapping from the last filter to the first makes the first one outermost: filters A, B yield
  // A(B(handler)), so A sees a request before B does.
  for (auto it = wrapping.rbegin(); it != wrapping.rend(); ++it) {
    handler = (*it)->FilterRequestHandler(std::move(handler));
    stage = (*it)->FilterServe(std::move(stage));
  }
  reqHandler_ = std::move(handler);
  return stage(network, addr);
}

base::Error server::serve(std::string_view network, std::string_view address) {
  if (status_.IsClosing()) return {};
  if (base::Error err = GetRegistry()->Register(info())) {
    return err.Wrap("failed to register service");
  }
  {
    std::lock_guard lock(listener_mutex_);
    // The status has to be checked again under this lock. close() sets it before taking
    // listener_mutex_, so if closing is not visible here, its tr_->Close() is still to come and
    // will follow this Listen.
    if (status_.IsClosing()) return ErrShutdown;
    if (base::Error err = tr_->Listen(network, address)) return err;
  }
  {
    std::lock_guard lock(mutex_);
    listen_addr_ = tr_->Addr();
  }
  return acceptLoop();
}

// An accepted connection and its read-ahead, handed from worker to worker with the reading.
struct server::Connection {
  explicit Connection(TransporterPtr transporter)
      : tr(std::move(transporter)), reader(*tr) {}
  // Declared before the reader, which is built on *tr and must be destroyed first.
  const TransporterPtr tr;
  BufferedReader reader;
};

// One request in flight. Restores the in-flight count and the pools on every way out, also
// when its task is dropped unrun.
class server::Call {
 public:
  Call(std::shared_ptr<server> self, TransporterPtr tr, MessagePtr request)
      : self_(std::move(self)), tr_(std::move(tr)), request_(std::move(request)) {
    reply_ = CloneMessage(*request_);
    reply_->SetType(TypeReply);
    // Counted on the reading thread, before the call is handed to a worker, so that close() also
    // waits for requests that are still queued.
    self_->wg_.Add();
  }
  // Moving empties self_, which the destructor takes as the sign to do nothing. However often a
  // Call is moved, its one Add is matched by one Done.
  Call(Call&&) = default;
  ~Call() {
    if (!self_) return;
    PutMessage(std::move(reply_));
    request_.reset();
    // Comes last so that both messages have been let go before close() can get past its wait.
    self_->wg_.Done();
  }

 private:
  friend class server;
  std::shared_ptr<server> self_;
  TransporterPtr tr_;
  MessagePtr request_;
  MessagePtr reply_;
};

base::Error server::acceptLoop() {
  milliseconds delay{0};
  for (;;) {
    if (status_.IsClosing()) return ErrShutdown;
    Accepted accepted = tr_->Accept();
    if (accepted.error.ok()) {
      std::shared_ptr<server> self = shared_from_this();
      auto conn = std::make_shared<Connection>(std::move(accepted.transporter));
      // The task shares ownership of the connection, which lives until the last reader or call
      // that refers to it is gone.
      base::Error started =
          SharedWorkerPool().Submit(MakeTask([self, conn] { self->serveTransport(conn); }));
      if (started) {
        GetLogger().Errorf("tarvel.server.serve: connection {} dropped: {}",
                           conn->tr->RemoteAddr(), started);
        conn->tr->Close();
      }
      continue;
    }
    // An error that arrives once closing has begun counts as the shutdown itself: it is neither
    // logged nor retried.
    if (status_.IsClosing()) return ErrShutdown;
    if (!accepted.temporary) return accepted.error.Wrap("failed to accept connection");
    // The delay keeps growing for the life of the loop; successful accepts do not reset it.
    delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
    GetLogger().Errorf("tarvel.server.serve: Accept error: {}; retrying in {}", accepted.error,
                       util::FormatDuration(delay));
    // Blocks the accepting thread, so a close during the delay is noticed only when the sleep
    // returns.
    option_.accept_retry_sleep(delay);
  }
}

// Reads requests and starts each on a worker, so that a slow call never holds up the next one.
// When nothing more has arrived behind a request, the reading moves on to a worker instead and
// this thread answers the request itself: the call then starts without waiting for another
// thread to wake up, which on most calls is the larger part of the framework's cost.
void server::serveTransport(const std::shared_ptr<Connection>& conn) {
  for (;;) {
    if (status_.IsClosing()) return;
    base::Result<MessagePtr> request = protocol_->DecodeMessage(conn->reader);
    if (!request.ok()) {
      const base::Error& err = request.error;
      // The peer ending the connection is the normal way out and is not logged.
      if (err.Is(ErrEOF)) return;
      if (err.text().find("use of closed network connection") != std::string::npos) {
        GetLogger().Errorf("tarvel.server.serveTransport: connection {} is closed",
                           conn->tr->RemoteAddr());
      } else {
        GetLogger().Errorf("tarvel.server.serveTransport: failed to read request: {}", err);
      }
      return;
    }
    std::shared_ptr<server> self = shared_from_this();
    Call call(self, conn->tr, std::move(request.value));
    // If two requests arrive together, the second is already buffered after the first is decoded,
    // so the first goes to a worker below. After the second the buffer is empty, and this thread
    // answers it. Replies may therefore leave in a different order than their requests came.
    if (conn->reader.Buffered() == 0) {
      // Submitted before the call runs, or a slow method would hold up the requests behind it.
      // Once this succeeds, the reader belongs to the other worker and this thread must not touch
      // it again; runCall uses just the transport.
      const bool reading_moved =
          SharedWorkerPool().Submit(MakeTask([self, conn] { self->serveTransport(conn); })).ok();
      runCall(call);
      if (reading_moved) return;
      continue;  // no worker to read on: this thread goes on reading after the call
    }
    base::Error started = SharedWorkerPool().Submit(
        MakeTask([self, call = std::move(call)]() mutable { self->runCall(call); }));
    if (started) {
      GetLogger().Errorf("tarvel.server.serveTransport: request from {} dropped: {}",
                         conn->tr->RemoteAddr(), started);
    }
  }
}

void server::runCall(Call& call) {
  try {
    // Exceptions of the service method are already turned into error replies in handleRequest.
    // What is caught here comes from the filters or the code around the method; it is logged
    // without a reply, and serveTransport carries on normally.
    reqHandler_(Context(), *call.request_, *call.reply_, *call.tr_);
  } catch (const std::exception& e) {
    GetLogger().Errorf("tarvel.server.requestHandle: request handler threw: {}", e.what());
  } catch (...) {
    GetLogger().Errorf("tarvel.server.requestHandle: request handler threw");
  }
}

void server::handleRequest(const Context& ctx, Message& request, Message& reply, Transporter& tr) {
  switch (request.GetType()) {
    // Both echo types are answered without a service lookup, so they work even when nothing is
    // registered.
    case TypeEcho:
      reply.SetType(TypeEcho);
      writeMessage(reply, tr);
      return;
    case TypeErrorEcho:
      writeErrorResponse(reply, tr, request.GetError());
      return;
    default:
      break;
  }

  std::shared_ptr<const service> svc = serviceMap_.Find(request.GetService());
  if (!svc) {
    writeErrorResponse(reply, tr, kServiceNotFound + request.GetService());
    return;
  }
  auto found = svc->methods.find(request.GetMethod());
  if (found == svc->methods.end()) {
    writeErrorResponse(reply, tr, "can not find method: " + request.GetMethod());
    return;
  }
  const methodType& method = found->second;
  std::unique_ptr<google::protobuf::Message> reply_value = method.method.new_reply();
  std::unique_ptr<google::protobuf::Message> arg = method.method.new_arg();
  if (codec_->Decode(request.Data, *arg)) {
    writeErrorResponse(reply, tr, "can not decode request");
    return;
  }

  const MetaData* metadata = request.GetMetaData();
  // Without metadata the method gets the handler's context unchanged, not one with an empty set
  // attached.
  Context call_ctx = metadata != nullptr && !metadata->empty() ? SetMetaData(ctx, *metadata) : ctx;

  base::Error err;
  try {
    // A thrown exception is converted to err, so the client receives its text just as it would a
    // returned error.
    err = method.method.invoke(svc->rcvr.get(), call_ctx, *arg, *reply_value);
  } catch (const std::exception& e) {
    err = base::Error::New(e.what());
    GetLogger().Errorf("tarvel.server.requestHandle: method {}.{} threw: {}", svc->name,
                       method.method.name, e.what());
  } catch (...) {
    err = base::Error::New("unknown exception");
    GetLogger().Errorf("tarvel.server.requestHandle: method {}.{} threw an unknown exception",
                       svc->name, method.method.name);
  }

  // Checked after the invocation: the method has run, and neither its result nor its error is
  // sent. Failures found earlier, such as an unknown method or an undecodable body, are still
  // answered.
  if (request.MetaIsExist(kIgnoreReplyKey)) return;
  if (err) {
    writeErrorResponse(reply, tr, err.text());
    return;
  }
  if (!method.IsDummyReply) {
    base::Result<std::string> body = codec_->Encode(*reply_value);
    if (!body.ok()) {
      writeErrorResponse(reply, tr, body.error.text());
      return;
    }
    reply.Data = std::move(body.value);
  }
  reply.SetStatus(StatusOK);
  writeMessage(reply, tr);
}

void server::writeErrorResponse(Message& reply, Transporter& tr, std::string_view text) {
  GetLogger().Errorf("tarvel.server.writeErrorResponse: server.requestHandle: {}", text);
  reply.SetError(text);
  reply.SetStatus(StatusError);
  // The reply began as a clone of the request, so its data is emptied to send the error without a
  // body.
  reply.Data.clear();
  writeMessage(reply, tr);
}

void server::writeMessage(Message& reply, Transporter& tr) {
  // Several calls of one connection may get here at once. Each encodes into a buffer of its own
  // and passes the whole message to a single Write.
  std::string buffer = bufferpool::Get();
  if (base::Error err = protocol_->EncodeMessage(reply, buffer)) {
    GetLogger().Errorf("tarvel.server.writeMessage: failed to encode message: {}", err);
  } else if (base::Error err = tr.Write(buffer)) {
    GetLogger().Errorf("tarvel.server.writeMessage: failed to write data: {}", err);
  }
  bufferpool::Put(std::move(buffer));
}

base::Error server::Close() {
  std::vector<ServerFilterPtr> wrapping = filters();
  CloseFunc stage = [this] { return close(); };
  for (auto it = wrapping.rbegin(); it != wrapping.rend(); ++it) {
    stage = (*it)->FilterClose(std::move(stage));
  }
  return stage();
}

base::Error server::close() {
  // A second Close waits here until the first has finished.
  std::lock_guard closing(close_mutex_);
  if (status_.IsClosing()) return {};
  // Must precede the wait: the accept and read loops check this status and stop taking work, which
  // lets the count fall to zero.
  status_.ToClosing();
  wg_.Wait();
  base::Error listener_err;
  {
    std::lock_guard lock(listener_mutex_);
    listener_err = tr_->Close();
  }
  base::Error registry_err = GetRegistry()->Deregister(info());
  // Cleared only after the wait, because calls in flight still look up their services.
  serviceMap_.Clear();
  status_.ToClosed();
  // Neither failure keeps the other step from running. If both fail, the listener's error is
  // returned, wrapped with the registry's text.
  if (!registry_err) return listener_err;
  if (!listener_err) return registry_err;
  return listener_err.Wrap(registry_err.text());
}

}  // namespace

base::Result<ServerPtr> NewServer(std::string name, ServerOption option) {
  std::shared_ptr<const Protocol> protocol = GetProtocol();
  std::shared_ptr<const Codec> codec = GetCodec();
  ServerTransporterPtr tr = GetServerTransporter();
  if (!tr) return base::Error::New("transporter undefined");
  if (!protocol) return base::Error::New("protocol undefined");
  if (!codec) return base::Error::New("codec undefined");
  return ServerPtr(std::make_shared<server>(std::move(name), std::move(option), std::move(protocol),
                                            std::move(codec), std::move(tr)));
}

}  // namespace tarvel
