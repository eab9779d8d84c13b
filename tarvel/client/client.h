#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/codec.h"
#include "tarvel/header.h"
#include "tarvel/message.h"
#include "tarvel/runtime/async.h"

namespace tarvel::client {

class Connection;

// "tarvel.client: connection is closed": what calls get after Close or once the server has
// closed the connection. A connection lost to a read, decode or write failure gives
// "tarvel.client: connection lost: " and that failure instead.
extern const base::Error ErrClosed;
// "tarvel.client: call timed out": a call whose reply did not come within its time limit.
extern const base::Error ErrTimeout;
// "tarvel.client: write queue full": a call whose frame would take the frames waiting for a
// server that does not read past ClientOptions::max_queued_bytes. The call was not sent.
extern const base::Error ErrQueueFull;

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// TLS on a client's connection.
struct TlsOptions {
  // Off by default: the connection is plain tarvel and the other fields are not looked at.
  bool enabled = false;
  // PEM file of the CAs that sign the server's certificate; empty means the system's store.
  std::string ca_file = {};
  // This client's certificate (with its chain) and key, for servers that require one (mutual
  // TLS); both or neither.
  std::string cert_file = {};
  std::string key_file = {};
  // The name the server's certificate must carry: an IP address is checked against its IP
  // SANs, a host name against its DNS SANs (and sent as SNI). Empty means the host part of
  // the dialled address, or for an address without a host (":port") the IP address the
  // connection was made to.
  std::string server_name = {};
  // Whether a dial offers the session that the server gave an earlier dial with the same
  // options, resuming it (no certificate sent or verified). Default: on.
  bool resume_sessions = true;
};

struct ClientOptions {
  // How long Dial waits for the connection to be set up. Default: 5 s.
  std::chrono::milliseconds dial_timeout = kDefaultTimeout;
  // The bytes of frames that may wait for the socket; a call whose frame would go past it fails
  // at once with ErrQueueFull (a frame goes out whatever its size while nothing waits).
  // Default: 16 MiB.
  size_t max_queued_bytes = 16 << 20;
  // The largest reply frame taken; a server that announces a larger one loses the connection.
  // Default: 64 MiB, the server's own limit.
  size_t max_reply_size = 64 << 20;
  // TLS: the handshake is part of the dial and within dial_timeout; a server whose
  // certificate is refused fails the dial with "certificate verify failed: <reason>". The
  // files are loaded once for every dial with them, and again when they change
  // (tarvel::tls::SharedClientContext). The session a server gives is kept
  // (tarvel::tls::ClientSessions::Shared(), one per address, server name and TLS files) and
  // resumed by the next dial with the same options (see TlsOptions::resume_sessions).
  TlsOptions tls = {};
  // A caller blocked in Call, RoundTrip or Echo on the only call of a plain connection reads
  // the reply itself instead of the loop reading it and waking the caller, which saves a
  // thread wake-up per call. Off: the loop reads every reply. Default: on.
  bool caller_reads_reply = true;
};

// The calling side of tarvel: one connection to a server on which any number of calls run at
// once. Each request gets a fresh Seq and replies are matched to their calls by Seq, so they
// may come in any order. The connection is served by one of the shared event loops
// (tarvel/runtime/loop_group.h): no thread of its own. A caller writes its frame itself while
// nothing else is queued for the connection; the loop reads the replies and wakes each waiting
// caller once, with its reply. A blocked caller whose call is the only one on the connection
// reads its reply itself (ClientOptions::caller_reads_reply), so that its call wakes no thread
// but its own; the replies it reads for other calls are delivered as the loop would.
//
// Example:
//   auto client = tarvel::client::Client::Dial("127.0.0.1:9000");
//   if (!client.ok()) return client.error;
//   pb::ReplyMch reply;
//   base::Error err = client.value->Call("merchant", "GetMchInfo", arg, &reply);
//
// Thread-safety: every operation may be called from any number of threads at once, but for the
// destructor. Callbacks of Go run on the connection's loop thread, which serves other
// connections too: they must not block (nor wait for another call); they may start new calls
// and may Close the client, but must not destroy it.
class Client {
 public:
  using Callback = std::function<void(base::Result<MessagePtr> reply)>;

  // Connects to `address` ("host:port") with the process-wide transporter, protocol and codec,
  // waiting at most options.dial_timeout.
  static base::Result<std::unique_ptr<Client>> Dial(std::string_view address,
                                                    const ClientOptions& options = {});

  // Closes the connection; calls still waiting fail with ErrClosed. Returns once no callback of
  // this client runs any more. Must not be called from a callback of this client, nor on the
  // thread of another event loop (it waits for this client's loop).
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls `method` of `service` with `arg` and fills `reply` from the answer. A reply with
  // status 1 gives an error with the reply's Error text. With `metadata` the request carries it.
  base::Error Call(std::string_view service, std::string_view method,
                   const google::protobuf::Message& arg, google::protobuf::Message* reply,
                   const MetaData* metadata = nullptr,
                   std::chrono::milliseconds timeout = kDefaultTimeout);

  // Call for a coroutine on an event loop's thread (tarvel/runtime/async.h):
  // `co_await client.CallOnLoop(...)` gives what Call returns, and the caller is suspended
  // meanwhile, holding no thread; it resumes on its own loop. The request carries `timeout`,
  // cut to the caller's deadline (base::TimeLimit), as its "tarvel_timeout", so the server
  // gives up then; the caller's deadline ends the wait with base::ErrDeadlineExceeded, and
  // without a deadline the wait ends with the reply or the connection, as with Go. `service`,
  // `method`, `arg`, `metadata` and `reply` must stay valid until the co_await returns; a
  // reply that comes after the wait ended is dropped.
  runtime::Async<base::Error> CallOnLoop(std::string_view service, std::string_view method,
                                         const google::protobuf::Message& arg,
                                         google::protobuf::Message* reply,
                                         const MetaData* metadata = nullptr,
                                         std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends `request` with a fresh Seq and waits for the message that answers it. The request
  // carries the time limit as its "tarvel_timeout" (tarvel/call_timeout.h), replacing one it
  // had, so that the server gives up on it when the caller does; a limit longer than a day
  // is not sent.
  base::Result<MessagePtr> RoundTrip(MessagePtr request,
                                     std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends `request` with a fresh Seq; `done` gets the answer or the connection's failure, on
  // the loop thread (or on the calling thread when the request cannot be sent). There is no
  // time limit (none is sent but a "tarvel_timeout" the request carries): a call ends with its
  // reply or with the connection. Never waits for the socket:
  // frames it cannot take yet wait in memory, in order.
  void Go(MessagePtr request, Callback done);

  // Sends `request` with a fresh Seq and expects no answer (for "tarvel_ignore_reply").
  base::Error Send(MessagePtr request);

  // Sends an echo frame (type 9) and waits for its answer.
  base::Error Echo(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Closes the connection; calls still waiting fail with ErrClosed, and so do later calls.
  // Returns at once: the loop closes the descriptor. Idempotent.
  void Close();

  // The local address of the connection ("host:port").
  std::string LocalAddr() const;

  // The bytes of frames waiting for the socket.
  size_t QueuedBytes() const;
  // The bytes of the connection's read buffer, which grows for a large reply while it comes
  // in (at most ClientOptions::max_reply_size).
  size_t ReadBufferBytes() const;

  // For callers that spread calls over several connections (BalancedClient).
  //
  // Calls `broken` once, with the error the calls get from then on, when the connection fails or
  // is closed: on the loop thread under the rules of Go's callbacks, before the destructor
  // returns, or at once on this thread when that has already happened. A later OnBroken replaces
  // a callback that has not run.
  void OnBroken(std::function<void(const base::Error& reason)> broken);
  // True when `err`, returned by a call on this client, is the connection's failure: it closed
  // or broke (a read or a write failed) before the call's reply came, so the request may or may
  // not have reached the server. False for a time-out, an error reply or an encoding failure.
  bool IsConnectionError(const base::Error& err) const;

 private:
  struct Token {};

 public:
  // For Dial only.
  Client(Token, std::shared_ptr<Connection> connection, std::shared_ptr<const Codec> codec,
         bool caller_reads_reply);

 private:
  // The request of Call and CallOnLoop, or why `arg` cannot be encoded.
  base::Result<MessagePtr> callRequest(std::string_view service, std::string_view method,
                                       const google::protobuf::Message& arg,
                                       const MetaData* metadata) const;
  // What Call returns for `answer`; the message is given back.
  base::Error readReply(base::Result<MessagePtr> answer, google::protobuf::Message* reply) const;

  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<const Codec> codec_;
  const bool caller_reads_reply_;
};

}  // namespace tarvel::client
