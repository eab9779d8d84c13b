#include "tarvel/client/client.h"

#include "tarvel/call_timeout.h"
#include "tarvel/client/connection.h"
#include "tarvel/client/reply_waiter.h"
#include "tarvel/protocol.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/transport.h"

namespace tarvel::client {

const base::Error ErrClosed = base::Error::Sentinel("tarvel.client: connection is closed");
const base::Error ErrTimeout = base::Error::Sentinel("tarvel.client: call timed out");

namespace {

// `timeout` from now, saturating at the clock's end for time limits longer than it can count.
ReplyWaiter::Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  const ReplyWaiter::Clock::time_point now = ReplyWaiter::Clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ReplyWaiter::Clock::time_point::max() - now);
  return timeout >= left ? ReplyWaiter::Clock::time_point::max() : now + timeout;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Dial(std::string_view address) {
  TransporterPtr tr = NewTransporter();
  if (!tr) return base::Error::New("tarvel.client: transporter undefined");
  std::shared_ptr<const Protocol> protocol = GetProtocol();
  if (!protocol) return base::Error::New("tarvel.client: protocol undefined");
  std::shared_ptr<const Codec> codec = GetCodec();
  if (!codec) return base::Error::New("tarvel.client: codec undefined");
  if (base::Error err = tr->Dial("tcp", address)) return err;
  base::Result<runtime::LoopGroup*> loops = runtime::SharedLoopGroup();
  if (!loops.ok()) return loops.error;
  const int fd = tr->ReleaseFd();
  if (fd < 0) return base::Error::New("tarvel.client: the transporter gives no descriptor to serve");
  base::Result<std::shared_ptr<Connection>> connection = Connection::Open(
      fd, loops.value->Next(), std::move(protocol), tr->LocalAddr(), tr->RemoteAddr());
  if (!connection.ok()) return connection.error;
  return std::make_unique<Client>(Token{}, std::move(connection.value), std::move(codec));
}

Client::Client(Token, std::shared_ptr<Connection> connection, std::shared_ptr<const Codec> codec)
    : connection_(std::move(connection)), codec_(std::move(codec)) {}

Client::~Client() { connection_->CloseAndWait(); }

void Client::Close() { connection_->Close(); }

std::string Client::LocalAddr() const { return connection_->LocalAddr(); }

void Client::OnBroken(std::function<void(const base::Error& reason)> broken) {
  connection_->OnBroken(std::move(broken));
}

bool Client::IsConnectionError(const base::Error& err) const {
  return connection_->IsBrokenError(err);
}

void Client::Go(MessagePtr request, Callback done) {
  PendingCall call{nullptr, std::move(done)};
  base::Result<uint64_t> sent = connection_->Send(std::move(request), &call);
  if (!sent.ok()) call.Complete(sent.error);
}

base::Error Client::Send(MessagePtr request) {
  return connection_->Send(std::move(request), nullptr).error;
}

base::Result<MessagePtr> Client::RoundTrip(MessagePtr request, std::chrono::milliseconds timeout) {
  if (std::optional<std::string> wire = FormatWireTimeout(timeout)) {
    request->SetMeta(kTimeoutKey, *wire);
  }
  ReplyWaiter waiter;
  PendingCall call{&waiter, nullptr};
  base::Result<uint64_t> sent = connection_->Send(std::move(request), &call);
  if (!sent.ok()) return sent.error;
  if (!waiter.WaitUntil(deadlineAfter(timeout))) {
    if (connection_->Forget(sent.value)) return ErrTimeout;
    // The loop took the call just now and is handing its outcome over.
    waiter.Wait();
  }
  return waiter.Take();
}

base::Error Client::Call(std::string_view service, std::string_view method,
                         const google::protobuf::Message& arg, google::protobuf::Message* reply,
                         const MetaData* metadata, std::chrono::milliseconds timeout) {
  MessagePtr request = GetMessage();
  request->SetService(service);
  request->SetMethod(method);
  if (metadata != nullptr) request->SetMetaData(*metadata);
  base::Result<std::string> body = codec_->Encode(arg);
  if (!body.ok()) return body.error.Wrap("tarvel.client: can not encode argument");
  request->Data = std::move(body.value);

  base::Result<MessagePtr> answer = RoundTrip(std::move(request), timeout);
  if (!answer.ok()) return answer.error;
  MessagePtr message = std::move(answer.value);
  base::Error err;
  if (message->GetStatus() == StatusError) {
    err = base::Error::New(message->GetError());
  } else if (base::Error decode = codec_->Decode(message->Data, *reply)) {
    err = decode.Wrap("tarvel.client: can not decode reply");
  }
  PutMessage(std::move(message));
  return err;
}

base::Error Client::Echo(std::chrono::milliseconds timeout) {
  MessagePtr request = GetMessage();
  request->SetType(TypeEcho);
  base::Result<MessagePtr> answer = RoundTrip(std::move(request), timeout);
  if (!answer.ok()) return answer.error;
  base::Error err;
  if (answer.value->GetType() != TypeEcho) {
    err = base::Error::Format("tarvel.client: echo answered with type {}", answer.value->GetType());
  }
  PutMessage(std::move(answer.value));
  return err;
}

}  // namespace tarvel::client
