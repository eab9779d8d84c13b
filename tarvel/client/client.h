#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "tarvel/codec.h"
#include "tarvel/header.h"
#include "tarvel/message.h"
#include "tarvel/protocol.h"
#include "tarvel/transport.h"

namespace tarvel::client {

// "tarvel.client: connection is closed": what calls get after Close or once the server has
// closed the connection. A connection lost to a read failure gives
// "tarvel.client: connection lost: " and that failure instead.
extern const base::Error ErrClosed;
// "tarvel.client: call timed out": a call whose reply did not come within its time limit.
extern const base::Error ErrTimeout;

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// The calling side of tarvel: one connection to a server on which any number of calls run at
// once. Each request gets a fresh Seq; a reader thread matches replies to their calls by Seq,
// so replies may come in any order.
//
// Example:
//   auto client = tarvel::client::Client::Dial("127.0.0.1:9000");
//   if (!client.ok()) return client.error;
//   pb::ReplyMch reply;
//   base::Error err = client.value->Call("merchant", "GetMchInfo", arg, &reply);
//
// Thread-safety: every operation may be called from any number of threads at once. Callbacks
// of Go run on the reader thread; they may start new calls but must not wait for one, and must
// not destroy the client (its destructor joins the reader thread).
class Client {
 public:
  using Callback = std::function<void(base::Result<MessagePtr> reply)>;

  // Connects to `address` ("host:port") with the process-wide transporter, protocol and codec.
  static base::Result<std::unique_ptr<Client>> Dial(std::string_view address);

  // Closes the connection; calls still waiting fail with ErrClosed.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls `method` of `service` with `arg` and fills `reply` from the answer. A reply with
  // status 1 gives an error with the reply's Error text. With `metadata` the request carries it.
  base::Error Call(std::string_view service, std::string_view method,
                   const google::protobuf::Message& arg, google::protobuf::Message* reply,
                   const MetaData* metadata = nullptr,
                   std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends `request` with a fresh Seq and waits for the message that answers it.
  base::Result<MessagePtr> RoundTrip(MessagePtr request,
                                     std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends `request` with a fresh Seq; `done` gets the answer or the connection's failure. There
  // is no time limit: a call ends with its reply or with the connection.
  void Go(MessagePtr request, Callback done);

  // Sends `request` with a fresh Seq and expects no answer (for "tarvel_ignore_reply").
  base::Error Send(MessagePtr request);

  // Sends an echo frame (type 9) and waits for its answer.
  base::Error Echo(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Closes the connection; calls still waiting fail with ErrClosed. Idempotent.
  void Close();

  // The local address of the connection ("host:port").
  std::string LocalAddr() const { return tr_->LocalAddr(); }

  // For callers that spread calls over several connections (BalancedClient).
  //
  // Calls `broken` once, with the error the calls get from then on, when the connection fails or
  // is closed: on the reader thread under the rules of Go's callbacks, or at once on this thread
  // when that has already happened. A later OnBroken replaces a callback that has not run.
  void OnBroken(std::function<void(const base::Error& reason)> broken);
  // True when `err`, returned by a call on this client, is the connection's failure: it closed
  // or broke (a read or a write failed) before the call's reply came, so the request may or may
  // not have reached the server. False for a time-out, an error reply or an encoding failure.
  bool IsConnectionError(const base::Error& err) const;

 private:
  struct Token {};

 public:
  // For Dial only.
  Client(Token, TransporterPtr tr, std::shared_ptr<const Protocol> protocol,
         std::shared_ptr<const Codec> codec);

 private:
  // Frames and writes `request` after giving it the next Seq, which it returns; registers
  // `done` for the answer unless null.
  base::Result<uint64_t> write(MessagePtr request, Callback done);
  void readLoop();
  void failAll(const base::Error& err);

  // Constant after construction.
  const TransporterPtr tr_;
  const std::shared_ptr<const Protocol> protocol_;
  const std::shared_ptr<const Codec> codec_;

  std::atomic<uint64_t> next_seq_{1};

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Callback> pending_;     // GUARDED_BY(mutex_)
  base::Error broken_;                                 // GUARDED_BY(mutex_); set once
  std::function<void(const base::Error&)> on_broken_;  // GUARDED_BY(mutex_)
  bool broken_reported_ = false;                       // GUARDED_BY(mutex_)
  std::once_flag close_once_;
  std::thread reader_;
};

}  // namespace tarvel::client
