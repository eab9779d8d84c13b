// Calls: where each request runs, the request handler, and the writing of replies.

#include <exception>

#include "tarvel/errors.h"
#include "tarvel/logger.h"
#include "tarvel/metrics/server_metrics.h"
#include "tarvel/server_connection.h"
#include "tarvel/server_impl.h"
#include "tarvel/util/bufferpool/bufferpool.h"

namespace tarvel {

// One request in flight. Restores the in-flight count, the budget and the pools on every way
// out.
class server::Call {
 public:
  Call(std::shared_ptr<server> self, std::shared_ptr<Connection> conn, MessagePtr request,
       size_t budget)
      : self_(std::move(self)),
        conn_(std::move(conn)),
        request_(std::move(request)),
        budget_(budget) {
    reply_ = CloneMessage(*request_);
    reply_->SetType(TypeReply);
    self_->wg_.Add();
  }
  // Moving leaves self_ null, which tells the destructor that the call now lives elsewhere.
  // budget_ is a plain number that stays behind in the moved-from object: with a budget of 4096,
  // only the null self_ keeps 4096 from being given back twice.
  Call(Call&&) = default;
  ~Call() {
    if (!self_) return;
    PutMessage(std::move(reply_));
    request_.reset();
    // wg_.Done() comes last, so a waiter on wg_ finds the budget returned and the connection told.
    // self_ is the first member and so is destroyed last, which keeps the server alive throughout.
    self_->budget_.Give(budget_);
    conn_->CallEnded();
    self_->wg_.Done();
  }

 private:
  friend class server;
  std::shared_ptr<server> self_;
  std::shared_ptr<Connection> conn_;
  MessagePtr request_;
  MessagePtr reply_;
  size_t budget_;
};

void server::dispatch(const std::shared_ptr<Connection>& conn, MessagePtr request, size_t budget) {
  Call call(shared_from_this(), conn, std::move(request), budget);
  if (runsOnLoop(*call.request_)) {
    runCall(call);
    return;
  }
  // The closure owns the Call, so the release happens when the task is destroyed, whether or not
  // it ran. The bare self pointer holds because call.self_ in the same closure keeps the server
  // alive. The local call is empty after the move, and its destructor returns at once.
  workers_.Submit(runtime::MakeTask(
      [self = call.self_.get(), call = std::move(call)]() mutable { self->runCall(call); }));
}

// Echo frames, calls answered with an error at once, and methods declared non-blocking run on
// the loop; every other call may block and runs on a worker.
bool server::runsOnLoop(const Message& request) const {
  if (request.GetType() == TypeEcho || request.GetType() == TypeErrorEcho) return true;
  std::shared_ptr<const service> svc = serviceMap_.Find(request.GetService());
  if (!svc) return true;
  auto found = svc->methods.find(request.GetMethod());
  return found == svc->methods.end() || found->second.method.kind == CallKind::kNonBlocking;
}

// Exceptions from the handler stop here, so none reaches the loop or the worker. No reply is
// written in that case, and the release is left to the Call's destructor.
void server::runCall(Call& call) {
  try {
    reqHandler_(Context(), *call.request_, *call.reply_, *call.conn_);
  } catch (const std::exception& e) {
    GetLogger().Errorf("tarvel.server.requestHandle: request handler threw: {}", e.what());
  } catch (...) {
    GetLogger().Errorf("tarvel.server.requestHandle: request handler threw");
  }
}

void server::handleRequest(const Context& ctx, Message& request, Message& reply, Transporter& tr) {
  switch (request.GetType()) {
    case TypeEcho:
      // Replaces the TypeReply set when the Call was made. Both echo cases return before
      // call_metrics exists, so they are not measured as calls.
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
  call_metrics.Identify(svc->name, method.method.name);
  std::unique_ptr<google::protobuf::Message> reply_value = method.method.new_reply();
  std::unique_ptr<google::protobuf::Message> arg = method.method.new_arg();
  if (codec_->Decode(request.Data, *arg)) {
    writeErrorResponse(reply, tr, "can not decode request");
    return;
  }

  const MetaData* metadata = request.GetMetaData();
  Context call_ctx = metadata != nullptr && !metadata->empty() ? SetMetaData(ctx, *metadata) : ctx;

  // Stays empty on success. An exception from the method is turned into an error text here; left
  // to reach runCall, it would only be logged and the client would get no answer.
  base::Error err;
  try {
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

  // Looked at only after the method has run: unknown names and undecodable arguments were answered
  // with an error above even when this key is set. From here on, a method's error is dropped
  // without a reply.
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
    reply.Data = std::move(body.value);
  }
  reply.SetStatus(StatusOK);
  // Recorded before the write, so a failure in writeMessage does not change the outcome.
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
  // The buffer must go back to the pool once or be given away, depending on the way out: a failed
  // encode returns it and sends nothing, Send takes it over, and any other transport only borrows
  // it for Write.
  std::string buffer = bufferpool::Get();
  if (base::Error err = protocol_->EncodeMessage(reply, buffer)) {
    GetLogger().Errorf("tarvel.server.writeMessage: failed to encode message: {}", err);
    bufferpool::Put(std::move(buffer));
    return;
  }
  // A connection of this server takes the frame's buffer and logs its own write failures.
  if (auto* conn = dynamic_cast<Connection*>(&tr)) {
    conn->Send(std::move(buffer));
    return;
  }
  if (base::Error err = tr.Write(buffer)) {
    GetLogger().Errorf("tarvel.server.writeMessage: failed to write data: {}", err);
  }
  bufferpool::Put(std::move(buffer));
}

}  // namespace tarvel
