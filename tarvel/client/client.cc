#include "tarvel/client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/deadline.h"
#include "tarvel/call_timeout.h"
#include "tarvel/client/connection.h"
#include "tarvel/client/reply_waiter.h"
#include "tarvel/protocol.h"
#include "tarvel/runtime/completion.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/tls/client_sessions.h"
#include "tarvel/tls/context_holder.h"
#include "tarvel/tls/stream.h"
#include "tarvel/transport.h"

namespace tarvel::client {

const base::Error ErrClosed = base::Error::Sentinel("tarvel.client: connection is closed");
const base::Error ErrTimeout = base::Error::Sentinel("tarvel.client: call timed out");
const base::Error ErrQueueFull = base::Error::Sentinel("tarvel.client: write queue full");

namespace {

// `timeout` from now, saturating at the clock's end for time limits longer than it can count.
ReplyWaiter::Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  const ReplyWaiter::Clock::time_point now = ReplyWaiter::Clock::now();
  // The room left is compared in milliseconds because the sum is formed in the clock's own,
  // possibly finer unit: adding milliseconds::max() to a clock that counts nanoseconds would
  // overflow. A zero or negative timeout passes through and gives a deadline that has already been
  // reached.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ReplyWaiter::Clock::time_point::max() - now);
  return timeout >= left ? ReplyWaiter::Clock::time_point::max() : now + timeout;
}

// The host of "host:port" or "[v6]:port".
std::string_view hostOf(std::string_view address) {
  // For "[::1]:9000" the bracket closes at index 4, so the three characters from index 1 give
  // "::1". An address whose bracket is not closed comes back whole.
  if (address.starts_with('[')) {
    const size_t end = address.find(']');
    return end == std::string_view::npos ? address : address.substr(1, end - 1);
  }
  // The last colon separates the port: "host:9000" gives "host". With no colon rfind returns npos
  // and the whole address is the host. The result is a view into `address` and lives no longer
  // than it.
  return address.substr(0, address.rfind(':'));
}

// The name the server's certificate must carry: the one asked for, else the host of `address`,
// else (an address without a host, ":port") the address the socket is connected to.
std::string_view serverName(const TlsOptions& options, std::string_view address,
                            std::string_view connected) {
  if (!options.server_name.empty()) return options.server_name;
  const std::string_view host = hostOf(address);
  return host.empty() ? hostOf(connected) : host;
}

// The TLS session over `fd`, connected to `connected` for a dial of `address`, its handshake
// done by `deadline`.
base::Result<std::unique_ptr<tls::Stream>> startTls(const TlsOptions& options, int fd,
                                                    std::string_view address,
                                                    std::string_view connected,
                                                    ReplyWaiter::Clock::time_point deadline) {
  const tls::ContextFiles files{options.cert_file, options.key_file, options.ca_file};
  base::Result<tls::ContextPtr> context = tls::SharedClientContext(files);
  if (!context.ok()) return context.error;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Error::New("tls: can not make the socket non-blocking");
  }
  const std::string_view name = serverName(options, address, connected);
  if (name.empty()) return base::Error::New("tls: no server name to verify the certificate against");
  base::Result<std::unique_ptr<tls::Stream>> stream =
      tls::Stream::NewClient(context.value, fd, name);
  if (!stream.ok()) return stream.error;
  // A session resumed is not verified again: it is offered only to a dial that would make
  // the same checks.
  if (options.resume_sessions) {
    tls::ClientSessions::Shared().Resume(*stream.value,
                                         fmt::format("{}\n{}\n{}", address, name, files.Key()));
  }
  if (base::Error err = tls::HandshakeWithin(*stream.value, fd, deadline)) return err;
  return stream;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Dial(std::string_view address,
                                                   const ClientOptions& options) {
  TransporterPtr tr = NewTransporter();
  if (!tr) return base::Error::New("tarvel.client: transporter undefined");
  std::shared_ptr<const Protocol> protocol = GetProtocol();
  if (!protocol) return base::Error::New("tarvel.client: protocol undefined");
  std::shared_ptr<const Codec> codec = GetCodec();
  if (!codec) return base::Error::New("tarvel.client: codec undefined");
  const ReplyWaiter::Clock::time_point deadline = deadlineAfter(options.dial_timeout);
  if (base::Error err = tr->DialTimeout("tcp", address, options.dial_timeout)) return err;
  base::Result<runtime::LoopGroup*> loops = runtime::SharedLoopGroup();
  if (!loops.ok()) return loops.error;
  const int fd = tr->ReleaseFd();
  if (fd < 0)
    return base::Error::New("tarvel.client: the transporter gives no descriptor to serve");
  std::unique_ptr<tls::Stream> stream;
  if (options.tls.enabled) {
    const std::string connected = tr->RemoteAddr();
    base::Result<std::unique_ptr<tls::Stream>> started =
        startTls(options.tls, fd, address, connected, deadline);
    if (!started.ok()) {
      ::close(fd);
      return started.error.Wrap(fmt::format("tarvel.client: tls with {}", address));
    }
    stream = std::move(started.value);
  }
  base::Result<std::shared_ptr<Connection>> connection = Connection::Open(
      fd, loops.value->Next(), std::move(protocol), tr->LocalAddr(), tr->RemoteAddr(),
      ConnectionLimits{options.max_queued_bytes, options.max_reply_size}, std::move(stream));
  if (!connection.ok()) return connection.error;
  return std::make_unique<Client>(Token{}, std::move(connection.value), std::move(codec),
                                  options.caller_reads_reply);
}

Client::Client(Token, std::shared_ptr<Connection> connection, std::shared_ptr<const Codec> codec,
               bool caller_reads_reply)
    : connection_(std::move(connection)),
      codec_(std::move(codec)),
      caller_reads_reply_(caller_reads_reply) {}

// Plain Close would return while callbacks may still be running, and those may use objects that
// the owner destroys right after the client.
Client::~Client() { connection_->CloseAndWait(); }

void Client::Close() { connection_->Close(); }

std::string Client::LocalAddr() const { return connection_->LocalAddr(); }

size_t Client::QueuedBytes() const { return connection_->QueuedBytes(); }

size_t Client::ReadBufferBytes() const { return connection_->ReadBufferBytes(); }

void Client::OnBroken(std::function<void(const base::Error& reason)> broken) {
  connection_->OnBroken(std::move(broken));
}

bool Client::IsConnectionError(const base::Error& err) const {
  return connection_->IsBrokenError(err);
}

// A call without a waiter: its outcome goes to `done`. If the send fails the call is still held
// here and is completed on this thread, so `done` can run before Go returns.
void Client::Go(MessagePtr request, Callback done) {
  PendingCall call{nullptr, std::move(done)};
  base::Result<uint64_t> sent = connection_->Send(std::move(request), &call);
  if (!sent.ok()) call.Complete(sent.error);
}

base::Error Client::Send(MessagePtr request) {
  // The null call means that nobody waits for an answer; only a failure to send is reported.
  return connection_->Send(std::move(request), nullptr).error;
}

base::Result<MessagePtr> Client::RoundTrip(MessagePtr request, std::chrono::milliseconds timeout) {
  // Taken first: the limit covers the send.
  const ReplyWaiter::Clock::time_point deadline = deadlineAfter(timeout);
  // Set before the send moves the request away.
  if (std::optional<std::string> wire = FormatWireTimeout(timeout)) {
    request->SetMeta(kTimeoutKey, *wire);
  }
  // The waiter lives on this stack frame and the pending call points to it, so no path after a
  // successful send may return while the connection can still reach it.
  ReplyWaiter waiter;
  PendingCall call{&waiter, nullptr};
  // Taken before the send, so that the reply cannot wake the loop first.
  const bool reading = caller_reads_reply_ && connection_->TakeReading();
  base::Result<uint64_t> sent = connection_->Send(std::move(request), &call);
  if (reading) {
    if (sent.ok()) {
      connection_->ReadOwnReply(waiter, deadline);
    } else {
      // Nothing was sent, so no reply will come to read; the reading goes back to the loop, which
      // would otherwise not see replies to other calls.
      connection_->GiveBackReading();
    }
  }
  if (!sent.ok()) return sent.error;
  // Needed after ReadOwnReply as well: the deadline may have ended the reading before the reply
  // came.
  if (!waiter.WaitUntil(deadline)) {
    // When Forget succeeds, the connection has dropped its pointer to the waiter and a late reply
    // finds no call. When it fails, the outcome is already on its way, so the wait after it needs
    // no limit.
    if (connection_->Forget(sent.value)) return ErrTimeout;
    // The loop took the call just now and is handing its outcome over.
    waiter.Wait();
  }
  return waiter.Take();
}

base::Result<MessagePtr> Client::callRequest(std::string_view service, std::string_view method,
                                             const google::protobuf::Message& arg,
                                             const MetaData* metadata) const {
  MessagePtr request = GetMessage();
  request->SetService(service);
  request->SetMethod(method);
  if (metadata != nullptr) request->SetMetaData(*metadata);
  // An argument that cannot be encoded fails here, before the connection is touched.
  base::Result<std::string> body = codec_->Encode(arg);
  if (!body.ok()) return body.error.Wrap("tarvel.client: can not encode argument");
  request->Data = std::move(body.value);
  return request;
}

base::Error Client::readReply(base::Result<MessagePtr> answer,
                              google::protobuf::Message* reply) const {
  // Passed on unwrapped, so that the caller can still compare it with ErrTimeout or ask
  // IsConnectionError about it.
  if (!answer.ok()) return answer.error;
  MessagePtr message = std::move(answer.value);
  base::Error err;
  // An error reply leaves `reply` untouched. Its text becomes a new error, which does not count as
  // the connection's failure even if it reads the same as one.
  if (message->GetStatus() == StatusError) {
    err = base::Error::New(message->GetError());
  } else if (base::Error decode = codec_->Decode(message->Data, *reply)) {
    err = decode.Wrap("tarvel.client: can not decode reply");
  }
  PutMessage(std::move(message));
  return err;
}

base::Error Client::Call(std::string_view service, std::string_view method,
                         const google::protobuf::Message& arg, google::protobuf::Message* reply,
                         const MetaData* metadata, std::chrono::milliseconds timeout) {
  base::Result<MessagePtr> request = callRequest(service, method, arg, metadata);
  if (!request.ok()) return request.error;
  return readReply(RoundTrip(std::move(request.value), timeout), reply);
}

runtime::Async<base::Error> Client::CallOnLoop(std::string_view service, std::string_view method,
                                               const google::protobuf::Message& arg,
                                               google::protobuf::Message* reply,
                                               const MetaData* metadata,
                                               std::chrono::milliseconds timeout) {
  base::Result<MessagePtr> request = callRequest(service, method, arg, metadata);
  if (!request.ok()) co_return request.error;
  // A caller without a usable limit gets the error before anything is sent.
  base::Result<std::chrono::milliseconds> limit = base::TimeLimit(timeout);
  if (!limit.ok()) co_return limit.error;
  if (std::optional<std::string> wire = FormatWireTimeout(limit.value)) {
    request.value->SetMeta(kTimeoutKey, *wire);
  }
  // Shared by the coroutine and the callback: when the caller's deadline ends the wait first, the
  // callback still has a completion to fulfil later.
  auto done = std::make_shared<runtime::Completion<base::Result<MessagePtr>>>();
  Go(std::move(request.value), [done](base::Result<MessagePtr> answer) { done->Complete(answer); });
  // Two layers: the outer result tells whether the wait itself ended well, the inner one is what
  // the call got.
  base::Result<base::Result<MessagePtr>> answer = co_await done->Wait();
  if (!answer.ok()) co_return answer.error;
  co_return readReply(std::move(answer.value), reply);
}

base::Error Client::Echo(std::chrono::milliseconds timeout) {
  MessagePtr request = GetMessage();
  request->SetType(TypeEcho);
  base::Result<MessagePtr> answer = RoundTrip(std::move(request), timeout);
  if (!answer.ok()) return answer.error;
  base::Error err;
  // The error is built before the message is given back, since it reads the message's type.
  if (answer.value->GetType() != TypeEcho) {
    err = base::Error::Format("tarvel.client: echo answered with type {}", answer.value->GetType());
  }
  PutMessage(std::move(answer.value));
  return err;
}

}  // namespace tarvel::client
