// Calls: where each request runs, the request handler, and the writing of replies.

#include <exception>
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

namespace tarvel {
namespace {

using Clock = Context::Clock;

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

// One request in flight. Restores the in-flight count (when it took one), the limit's count,
// the budget and the pools on every way out. The connection keeps the server alive.
class server::Call {
 public:
  Call(server* self, std::shared_ptr<Connection> conn, MessagePtr request)
      : self_(self), conn_(std::move(conn)), request_(std::move(request)) {
    reply_ = CloneMessage(*request_);
    reply_->SetType(TypeReply);
  }
  Call(Call&& other) noexcept
      : self_(std::exchange(other.self_, nullptr)),
        conn_(std::move(other.conn_)),
        request_(std::move(other.request_)),
        reply_(std::move(other.reply_)),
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
    conn_->CallEnded();
    if (counted_) self_->wg_.Done();
  }

  // The call outlives the read pass that dispatched it.
  void countInFlight() {
    self_->wg_.Add();
    counted_ = true;
  }

 private:
  friend class server;
  server* self_;
  std::shared_ptr<Connection> conn_;
  MessagePtr request_;
  MessagePtr reply_;
  size_t budget_ = 0;     // bytes of the request budget this call gives back
  bool counted_ = false;  // counted in wg_ by itself
  bool limited_ = false;  // counted by the limiter, since admitted_ (when it is adaptive)
  Clock::time_point admitted_{};
  Clock::time_point deadline_ = Clock::time_point::max();
};

void server::dispatch(const std::shared_ptr<Connection>& conn, MessagePtr request,
                      size_t frame_length, bool budget_held) {
  Call call(this, conn, std::move(request));
  if (budget_held) call.budget_ = frame_length;
  call.deadline_ = readDeadline(*call.request_);
  // Echo frames, calls answered with an error at once, and methods declared non-blocking run
  // on the loop; every other call may block and runs on a worker.
  if (isEcho(*call.request_)) {
    runCall(call);
    return;
  }
  const ServiceMap::Found found =
      serviceMap_.Find(call.request_->GetService(), call.request_->GetMethod());
  if (found.method == nullptr || found.method->method.kind == CallKind::kNonBlocking) {
    runCall(call);
    return;
  }
  if (limiter_ != nullptr) {
    if (!limiter_->TryAcquire()) {
      refuseOverloaded(call, found);
      return;
    }
    call.limited_ = true;
    if (limiter_->Adaptive()) call.admitted_ = Clock::now();
  }
  // A call on a loop ends before the loop reads on; one handed to a worker holds its bytes.
  if (!budget_held) {
    budget_.Take(frame_length);
    call.budget_ = frame_length;
  }
  call.countInFlight();
  workers_.Submit(
      runtime::MakeTask([self = this, call = std::move(call)]() mutable { self->runCall(call); }));
}

// On the loop, without the filters: the call is not handled at all.
void server::refuseOverloaded(Call& call, const ServiceMap::Found& found) {
  metrics::CallScope call_metrics;
  call_metrics.Identify(found.svc->name, found.method->method.name);
  call_metrics.Ended(metrics::CallResult::kOverloaded);
  if (call.request_->MetaIsExist(kIgnoreReplyKey)) return;
  writeErrorResponse(*call.reply_, *call.conn_, kOverloaded);
}

void server::runCall(Call& call) {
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
}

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

  // In flight until this function returns, with the reply written or queued.
  metrics::CallScope call_metrics;
  const ServiceMap::Found found = serviceMap_.Find(request.GetService(), request.GetMethod());
  if (found.svc == nullptr) {
    writeErrorResponse(reply, tr, kServiceNotFound + request.GetService());
    return;
  }
  if (found.method == nullptr) {
    writeErrorResponse(reply, tr, "can not find method: " + request.GetMethod());
    return;
  }
  const service* svc = found.svc;
  const methodType& method = *found.method;
  call_metrics.Identify(svc->name, method.method.name);
  const Clock::time_point deadline = ctx.Deadline();
  if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
    call_metrics.Ended(metrics::CallResult::kDeadline);
    writeErrorResponse(reply, tr, kDeadlineExceeded);
    return;
  }
  CallValue reply_value(method.method.new_reply);
  CallValue arg(method.method.new_arg);
  if (codec_->Decode(request.Data, *arg)) {
    writeErrorResponse(reply, tr, "can not decode request");
    return;
  }
  arg.Sized(request.Data.size());

  const MetaData* metadata = request.GetMetaData();
  Context call_ctx = metadata != nullptr && !metadata->empty() ? SetMetaData(ctx, *metadata) : ctx;

  base::Error err;
  try {
    const base::DeadlineScope deadline_scope(deadline);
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

  // A method that failed once its deadline had passed (its database or user-centre wait was
  // cut short, or it simply took too long) counts as having run out of time.
  if (err && deadline != Clock::time_point::max() && Clock::now() >= deadline) {
    call_metrics.Ended(metrics::CallResult::kDeadline);
  }
  if (request.MetaIsExist(kIgnoreReplyKey)) {
    if (!err) call_metrics.Succeeded();
    return;
  }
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
    reply_value.Sized(body.value.size());
    reply.Data = std::move(body.value);
  }
  reply.SetStatus(StatusOK);
  call_metrics.Succeeded();
  writeMessage(reply, tr);
}

void server::writeErrorResponse(Message& reply, Transporter& tr, std::string_view text) {
  GetLogger().Errorf("tarvel.server.writeErrorResponse: server.requestHandle: {}", text);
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
