// Calls: where each request runs, the request handler, and the writing of replies.

#include <exception>
#include <optional>
#include <typeinfo>
#include <utility>

#include "base/deadline.h"
#include "tarvel/call_timeout.h"
#include "tarvel/call_value.h"
#include "tarvel/errors.h"
#include "tarvel/logger.h"
#include "tarvel/metrics/server_metrics.h"
#include "tarvel/server/connection.h"
#include "tarvel/server/server_impl.h"
#include "tarvel/util/bufferpool/bufferpool.h"
#include "tarvel/util/duration.h"

namespace tarvel {
namespace {

using Clock = Context::Clock;

// How long after the limit's last refusal the server counts as refusing calls, and how finely
// that time is kept: every loop refuses at once under overload, and a store per refusal would
// move the value's cache line between them.
constexpr int64_t kRefusingWindowNs = 100'000'000;
constexpr int64_t kRefusalTimeStepNs = 1'000'000;

// The deadline the request's "tarvel_timeout" sets from now; none for a request without one or
// with a value not believed, which is counted.
Clock::time_point readDeadline(const Message& request) {
  const MetaData* metadata = request.GetMetaData();
  if (metadata == nullptr) return Clock::time_point::max();
  const auto entry = metadata->find(kTimeoutKey);
  if (entry == metadata->end()) return Clock::time_point::max();
  const std::optional<std::chrono::milliseconds> timeout = ParseWireTimeout(entry->second);
  if (!timeout) {
    metrics::OnMalformedTimeout();
    return Clock::time_point::max();
  }
  return Clock::now() + *timeout;
}

bool isEcho(const Message& request) {
  return request.GetType() == TypeEcho || request.GetType() == TypeErrorEcho;
}

}  // namespace

// One request in flight. Restores the in-flight counts (when it took them), the limit's count,
// the budget and the pools on every way out. The connection keeps the server alive.
class server::Call {
 public:
  // `conn` outlives a call that ends on the loop within its read pass; one that goes on after
  // the pass holds it (countInFlight).
  Call(server* self, Connection& conn, MessagePtr request)
      : self_(self), conn_(&conn), request_(std::move(request)) {
    reply_ = CloneMessage(*request_);
    reply_->SetType(TypeReply);
  }
  Call(Call&& other) noexcept
      : self_(std::exchange(other.self_, nullptr)),
        conn_(other.conn_),
        held_conn_(std::move(other.held_conn_)),
        request_(std::move(other.request_)),
        reply_(std::move(other.reply_)),
        cancellation_(std::move(other.cancellation_)),
        budget_(other.budget_),
        counted_(other.counted_),
        limited_(other.limited_),
        admitted_(other.admitted_),
        deadline_(other.deadline_) {}
  ~Call() {
    if (self_ == nullptr) return;
    if (limited_) {
      self_->limiter_->Release(admitted_, self_->limiter_->Adaptive() ? Clock::now() : admitted_);
    }
    PutMessage(std::move(reply_));
    PutMessage(std::move(request_));
    if (budget_ != 0) self_->budget_.Give(budget_);
    if (counted_) {
      conn_->RemoveCall(*cancellation_);
      conn_->CallEnded();
      self_->wg_.Done();
    }
  }

  // The call outlives the read pass that dispatched it: it counts among the server's and the
  // connection's calls in flight, holds the connection, and the connection may cancel it.
  void countInFlight(const std::shared_ptr<Connection>& conn) {
    self_->wg_.Add();
    conn->CallStarted();
    held_conn_ = conn;
    counted_ = true;
    cancellation_ = std::make_unique<CallCancellation>();
    conn->AddCall(*cancellation_);
  }

 private:
  friend class server;
  server* self_;
  Connection* conn_;
  std::shared_ptr<Connection> held_conn_;  // set by countInFlight
  MessagePtr request_;
  MessagePtr reply_;
  std::unique_ptr<CallCancellation> cancellation_;  // set by countInFlight
  size_t budget_ = 0;     // bytes of the request budget this call gives back
  bool counted_ = false;  // counted in wg_ and in the connection's calls by itself
  bool limited_ = false;  // counted by the limiter, since admitted_ (when it is adaptive)
  Clock::time_point admitted_{};
  Clock::time_point deadline_ = Clock::time_point::max();
};

void server::dispatch(const std::shared_ptr<Connection>& conn, MessagePtr request,
                      size_t frame_length, bool budget_held) {
  if (option_.tls.mode == TlsMode::kBoth && !conn->Secure()) metrics::OnPlainCall();
  // Echo frames, calls answered with an error at once, and methods declared non-blocking run
  // on the loop; every other call may block and runs on a worker.
  const bool echo = isEcho(*request);
  const ServiceMap::Found found =
      echo ? ServiceMap::Found{} : serviceMap_.Find(request->GetService(), request->GetMethod());
  const bool on_loop = echo || found.method == nullptr ||
                       found.method->method.kind == CallKind::kNonBlocking;
  // Decided before anything is built for the call: a refusal must cost far less than a call.
  if (!echo && status_.IsClosing()) {
    refuse(*conn, std::move(request), found, budget_held ? frame_length : 0, kShuttingDown,
           shutting_down_log_, metrics::CallResult::kError);
    return;
  }
  if (!on_loop && limiter_ != nullptr && !limiter_->TryAcquire()) {
    noteRefusal();
    refuse(*conn, std::move(request), found, budget_held ? frame_length : 0, kOverloaded,
           overloaded_log_, metrics::CallResult::kOverloaded);
    return;
  }
  Call call(this, *conn, std::move(request));
  if (budget_held) call.budget_ = frame_length;
  call.deadline_ = readDeadline(*call.request_);
  if (on_loop) {
    runCall(call);
    return;
  }
  if (limiter_ != nullptr) {
    call.limited_ = true;
    if (limiter_->Adaptive()) call.admitted_ = Clock::now();
  }
  // A call on a loop ends before the loop reads on; one handed to a worker, or a coroutine
  // that suspends, holds its bytes.
  if (!budget_held) {
    budget_.Take(frame_length);
    call.budget_ = frame_length;
  }
  call.countInFlight(conn);
  if (found.method->method.kind == CallKind::kCoroutine) {
    runCall(call);
    return;
  }
  workers_.Submit(
      runtime::MakeTask([self = this, call = std::move(call)]() mutable { self->runCall(call); }));
}

// On the loop, without the filters: the call is not handled at all. The request itself
// becomes the reply (a reply is the request's header with an empty body), so nothing is
// copied or allocated beyond the reply frame.
void server::refuse(Connection& conn, MessagePtr request, const ServiceMap::Found& found,
                    size_t budget, std::string_view text, RefusalLog& log,
                    metrics::CallResult result) {
  {
    metrics::CallScope call_metrics;
    if (found.method != nullptr) call_metrics.Identify(found.svc->name, found.method->method.name);
    call_metrics.Ended(result);
    if (!request->MetaIsExist(kIgnoreReplyKey)) {
      request->SetType(TypeReply);
      writeRefusal(*request, conn, text, log);
    }
  }
  PutMessage(std::move(request));
  if (budget != 0) budget_.Give(budget);
}

void server::noteRefusal() {
  const int64_t now = util::SteadyNowNs();
  if (now - last_refusal_ns_.load(std::memory_order_relaxed) >= kRefusalTimeStepNs) {
    last_refusal_ns_.store(now, std::memory_order_relaxed);
  }
}

bool server::refusingCalls() const {
  const int64_t last = last_refusal_ns_.load(std::memory_order_relaxed);
  return last != 0 && util::SteadyNowNs() - last < kRefusingWindowNs;
}

thread_local server::Call* server::running_call_ = nullptr;

void server::runCall(Call& call) {
  running_call_ = &call;
  const base::DeadlineScope cancellation_scope(call.deadline_, call.cancellation_.get());
  try {
    const Context ctx = call.deadline_ == Clock::time_point::max()
                            ? call.conn_->CallContext()
                            : call.conn_->CallContext().WithDeadline(call.deadline_);
    reqHandler_(ctx, *call.request_, *call.reply_, *call.conn_);
  } catch (const std::exception& e) {
    GetLogger().Errorf("tarvel.server.requestHandle: request handler threw: {}", e.what());
  } catch (...) {
    GetLogger().Errorf("tarvel.server.requestHandle: request handler threw");
  }
  running_call_ = nullptr;
}

// One call from finding its method to its reply: in flight (for the metrics) while it lives.
class server::MethodCall {
 public:
  MethodCall(server& self, const Context& ctx, const ServiceMap::Found& found, Message& request,
             Message& reply, Transporter& tr)
      : self_(self),
        ctx_(ctx),
        found_(found),
        request_(request),
        reply_(reply),
        tr_(tr),
        cancellation_(CallCancellation::Current()) {}

  // Answers a cancelled call, a missing service or method, a passed deadline or an
  // undecodable argument itself: false then.
  bool Prepare() {
    if (cancelled()) {
      answerCancelled();
      return false;
    }
    if (found_.svc == nullptr) {
      self_.writeErrorResponse(reply_, tr_, kServiceNotFound + request_.GetService());
      return false;
    }
    if (found_.method == nullptr) {
      self_.writeErrorResponse(reply_, tr_, "can not find method: " + request_.GetMethod());
      return false;
    }
    const MethodEntry& method = found_.method->method;
    metrics_.Identify(found_.svc->name, method.name);
    deadline_ = ctx_.Deadline();
    if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
      metrics_.Ended(metrics::CallResult::kDeadline);
      self_.writeRefusal(reply_, tr_, kDeadlineExceeded, self_.deadline_log_);
      return false;
    }
    reply_value_.emplace(method.new_reply);
    arg_.emplace(method.new_arg);
    if (self_.codec_->Decode(request_.Data, **arg_)) {
      self_.writeErrorResponse(reply_, tr_, "can not decode request");
      return false;
    }
    arg_->Sized(request_.Data.size());
    const MetaData* metadata = request_.GetMetaData();
    if (metadata != nullptr && !metadata->empty()) ctx_ = SetMetaData(ctx_, *metadata);
    return true;
  }

  base::Error Invoke() {
    const MethodEntry& method = found_.method->method;
    try {
      const base::DeadlineScope deadline_scope(deadline_);
      return method.invoke(found_.svc->rcvr.get(), ctx_, **arg_, **reply_value_);
    } catch (const std::exception& e) {
      GetLogger().Errorf("tarvel.server.requestHandle: method {}.{} threw: {}", found_.svc->name,
                         method.name, e.what());
      return base::Error::New(e.what());
    } catch (...) {
      GetLogger().Errorf("tarvel.server.requestHandle: method {}.{} threw an unknown exception",
                         found_.svc->name, method.name);
      return base::Error::New("unknown exception");
    }
  }

  // The coroutine method, started under the call's deadline scope (see startCoroutine).
  runtime::Async<base::Error> InvokeAsync() {
    return found_.method->method.invoke_async(found_.svc->rcvr.get(), ctx_, **arg_,
                                              **reply_value_);
  }

  void Finish(const base::Error& err) {
    // A cancelled method gave up its waits: its error says only that.
    if (err && cancelled()) {
      answerCancelled();
      return;
    }
    // A method that failed once its deadline had passed (its database or user-centre wait was
    // cut short, or it simply took too long) counts as having run out of time.
    if (err && deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
      metrics_.Ended(metrics::CallResult::kDeadline);
    }
    if (request_.MetaIsExist(kIgnoreReplyKey)) {
      if (err.ok()) metrics_.Succeeded();
      return;
    }
    if (err) {
      self_.writeErrorResponse(reply_, tr_, err.text());
      return;
    }
    if (!found_.method->IsDummyReply) {
      // Into the reply's own body, whose storage the message pool keeps.
      if (base::Error encode_err = self_.codec_->EncodeInto(**reply_value_, reply_.Data)) {
        self_.writeErrorResponse(reply_, tr_, encode_err.text());
        return;
      }
      reply_value_->Sized(reply_.Data.size());
    }
    reply_.SetStatus(StatusOK);
    metrics_.Succeeded();
    self_.writeMessage(reply_, tr_);
  }

 private:
  bool cancelled() const { return cancellation_ != nullptr && cancellation_->Cancelled(); }

  // Nobody reads the answer of a call whose caller has gone; a stopping server answers the
  // calls it gives up on kShuttingDown.
  void answerCancelled() {
    if (cancellation_->Reason() != CallEnd::kStopping || request_.MetaIsExist(kIgnoreReplyKey)) {
      return;
    }
    self_.writeRefusal(reply_, tr_, kShuttingDown, self_.shutting_down_log_);
  }

  server& self_;
  Context ctx_;
  const ServiceMap::Found found_;
  Message& request_;
  Message& reply_;
  Transporter& tr_;
  metrics::CallScope metrics_;
  Clock::time_point deadline_ = Clock::time_point::max();
  const CallCancellation* const cancellation_;  // null for a call that ends within its pass
  std::optional<CallValue> arg_;
  std::optional<CallValue> reply_value_;
};

void server::handleRequest(const Context& ctx, Message& request, Message& reply, Transporter& tr) {
  switch (request.GetType()) {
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

  const ServiceMap::Found found = serviceMap_.Find(request.GetService(), request.GetMethod());
  if (found.method != nullptr && found.method->method.kind == CallKind::kCoroutine) {
    startCoroutine(ctx, found, request, reply, tr);
    return;
  }
  MethodCall call(*this, ctx, found, request, reply, tr);
  if (!call.Prepare()) return;
  call.Finish(call.Invoke());
}

runtime::Async<void> server::serveCoroutine(Context ctx, ServiceMap::Found found, Message& request,
                                            Message& reply, Transporter& tr) {
  MethodCall call(*this, ctx, found, request, reply, tr);
  if (!call.Prepare()) co_return;
  call.Finish(co_await call.InvokeAsync());
}

// The coroutine runs on this loop, within the call's deadline scope, and takes the Call over
// (request, reply, connection, counts), so that what it refers to lives until it ends. A
// suspended call's reply comes when it resumes and finishes; filters around the request
// handler see the call end at its first suspension.
void server::startCoroutine(const Context& ctx, const ServiceMap::Found& found, Message& request,
                            Message& reply, Transporter& tr) {
  runtime::EventLoop* loop = runtime::EventLoop::Current();
  if (loop == nullptr || running_call_ == nullptr) {
    writeErrorResponse(reply, tr, "tarvel.server: a coroutine method runs only on an event loop");
    return;
  }
  const base::DeadlineScope deadline_scope(ctx.Deadline());
  runtime::Spawn(*loop, serveCoroutine(ctx, found, request, reply, tr),
                 [owned = std::move(*running_call_)] {});
}

std::string server::errorReplyLine(std::string_view text) {
  return fmt::format("tarvel.server.writeErrorResponse: server.requestHandle: {}", text);
}

void server::writeErrorResponse(Message& reply, Transporter& tr, std::string_view text) {
  GetLogger().Error(errorReplyLine(text));
  writeErrorReply(reply, tr, text);
}

void server::writeRefusal(Message& reply, Transporter& tr, std::string_view text,
                          RefusalLog& log) {
  log.Note(RefusalLog::Clock::now());
  writeErrorReply(reply, tr, text);
}

void server::writeErrorReply(Message& reply, Transporter& tr, std::string_view text) {
  reply.SetError(text);
  reply.SetStatus(StatusError);
  reply.Data.clear();
  writeMessage(reply, tr);
}

void server::writeMessage(Message& reply, Transporter& tr) {
  std::string buffer = bufferpool::Get();
  if (base::Error err = protocol_->EncodeMessage(reply, buffer)) {
    GetLogger().Errorf("tarvel.server.writeMessage: failed to encode message: {}", err);
    bufferpool::Put(std::move(buffer));
    return;
  }
  // A connection of this server takes the frame's buffer and logs its own write failures.
  // Connection is final: comparing the type is enough, and much cheaper than a cast.
  if (typeid(tr) == typeid(Connection)) {
    static_cast<Connection&>(tr).Send(std::move(buffer));
    return;
  }
  if (base::Error err = tr.Write(buffer)) {
    GetLogger().Errorf("tarvel.server.writeMessage: failed to write data: {}", err);
  }
  bufferpool::Put(std::move(buffer));
}

}  // namespace tarvel
