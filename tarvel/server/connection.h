#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "tarvel/context.h"
#include "tarvel/runtime/event_loop.h"
#include "tarvel/server/handshake_gate.h"
#include "tarvel/server/request_budget.h"
#include "tarvel/server/tls_channel.h"
#include "tarvel/tls/peer_identity.h"
#include "tarvel/transport.h"

namespace tarvel {

class server;

// Why a call was cancelled (CallCancellation).
enum class CallEnd : uint8_t {
  kRunning,   // not cancelled
  kPeerGone,  // its caller has gone: nobody reads its reply
  kStopping,  // its server's stop gave up on it: it is answered kShuttingDown
};

// The cancellation of one call that goes on after its connection's read pass (on a worker, or a
// coroutine that may suspend): on its connection's list while the call lives, so that the
// connection ends it when its peer goes or the server stops.
class CallCancellation final : public base::Cancellation {
 public:
  CallEnd Reason() const { return reason_.load(std::memory_order_acquire); }
  // The cancellation the current call runs under, or nullptr. The server runs its calls under
  // no other kind.
  static const CallCancellation* Current() {
    return static_cast<const CallCancellation*>(base::CurrentCancellation());
  }

 private:
  friend class Connection;
  std::atomic<CallEnd> reason_{CallEnd::kRunning};
  // The connection's list, under its calls_mutex_.
  CallCancellation* prev_ = nullptr;
  CallCancellation* next_ = nullptr;
};

// One accepted connection, served by one event loop on a non-blocking socket.
//
// Reading (loop thread): each read takes what the socket has into the loop's scratch buffer and
// every whole frame in it is decoded in place and handed to the server as a call. Only the
// bytes of an unfinished frame are kept by the connection, so an idle connection holds no
// buffer; the kept bytes are held in the server's request budget. A frame of 64 KiB or more is
// gathered in a buffer of its own that grows with the bytes that arrive, taking budget for them
// before each read.
// When the budget has no room for what a read may keep, the socket is only peeked: its whole
// frames are served and the rest stays in the kernel until the budget grants room.
// Fairness: one read pass takes at most about 64 KiB and then yields to the loop's other
// connections, with one continuation queued at most.
// Overload: while the server's in-flight limit refuses calls, a connection that becomes
// readable is read ServerOption::overload_read_delay later (a timer of the loop), and the
// events meanwhile join that read.
// Bounds: the connection is not read while its queued replies pass
// ServerOption::max_queued_reply_bytes or its calls in flight pass max_calls_per_connection. An
// unfinished frame that gets no byte for frame_progress_timeout (while the connection waits for
// its peer) ends the connection.
//
// Peer gone: once the peer has ended its stream, reset or hung up (the socket's hang-up events,
// or a read that finds the end), nobody will read what the connection's calls answer. Its
// descriptor is closed at once, what it still had to write and the frames it had not served
// are dropped, and its calls still going on are cancelled (CallCancellation, kPeerGone): a
// suspended coroutine call is resumed as at its deadline and gives up its waits, a call not
// yet started does not start. The connection itself lives on, without a descriptor, until its
// last call has ended; what they send then is dropped.
//
// Writing (any thread): Send queues a reply frame or, when nothing is queued, writes it at once.
// Replies sent on the loop's thread are gathered and go out together in one writev: those of a
// read pass at its end, the others (calls the loop resumed, such as coroutines) at the end of
// the loop's turn, in a task the loop posts to itself. A write that would block waits for the
// socket to be writable (EPOLLOUT) without holding a thread. The replies of a read pass are
// gathered without the queue's lock. Frames sent by one thread leave in the order they were
// sent; a reply a worker sends during a read pass may go out ahead of the pass's replies. A
// write that fails drops what is queued and ends the connection.
//
// Lifetime: from Start until it is finished (reading has ended, no call holds it, nothing is
// left to write) the connection is owned by the set of live connections; calls hold it too.
// The descriptor is closed when the last owner lets go, or at once when the peer has gone or
// the server's stop closes its connections (CloseAll). Only a handshake step still under way on
// a handshake thread defers that close: the socket is shut down at once, and the descriptor is
// freed as the step ends, so its number is never reused while the step may read or write it.
//
// TLS (ServerOption::tls, mode on or both): before anything else the connection reads its first
// byte: a TLS record starts a handshake (non-blocking, within the handshake time limit), admitted
// by the server's HandshakeGate, whose threads run its steps while the loop only watches the
// socket; a plain tarvel frame is served as plain in mode both and closed without a reply
// (logged) in mode on. After the handshake every socket read and write of the connection goes
// through its TlsChannel, on the loop.
//
// Metrics: the connection counts as open from construction to destruction, and counts the
// bytes of every read and write and the frames the protocol refuses.
//
// As a Transporter (what request handlers and filters see): Write writes a frame at once (or
// queues what would block) and returns the write's error; Close shuts the connection down;
// Read and Dial are not supported.
class Connection final : public Transporter,
                         public runtime::Watcher,
                         public runtime::Timer,
                         public std::enable_shared_from_this<Connection> {
 public:
  // Frames shorter than this are decoded from the loop's scratch buffer.
  static constexpr size_t kScratchSize = 64 << 10;

  // Takes ownership of `fd`, a connected non-blocking socket.
  Connection(std::shared_ptr<server> owner, runtime::EventLoop& loop, int fd, std::string local,
             std::string remote);
  ~Connection() override;

  // Registers the connection with its loop.
  base::Error Start();

  void OnEvents(uint32_t events) override;
  // The read put off while the server refused calls.
  void OnTimer() override;

  // Writes or queues one encoded frame, taking its buffer (it goes back to the buffer pool).
  // A write failure is logged ("tarvel.server.writeMessage: failed to write data: ...").
  void Send(std::string frame);

  // A call of this connection that goes on after its read pass (on a worker, or a coroutine
  // that may suspend) started (loop thread) / ended after its last Send (any thread). Calls that
  // end within their pass are not counted.
  void CallStarted() { calls_.fetch_add(1); }
  void CallEnded();

  base::Result<size_t> Read(std::span<char> buffer) override;
  base::Error Write(std::string_view data) override;
  base::Error Close() override;
  base::Error Dial(std::string_view network, std::string_view address) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // The context the connection's calls start from: the caller's certificate names under
  // kPeerKey (tarvel/server/peer.h) when the caller sent one.
  Context CallContext() const;
  // Whether the connection speaks TLS; known before its first call.
  bool Secure() const { return tls_ != nullptr; }

  // Connections started and not yet finished, process-wide (for tests and statistics).
  static size_t Live();

  // For the server `owner`: ends the connections whose unfinished frame has waited for its peer
  // longer than `timeout` and those whose handshake is past its time limit; shuts down the
  // connections that still have replies queued.
  static void EndStalled(const server* owner, std::chrono::nanoseconds timeout);
  static void ShutdownUnwritten(const server* owner);

  // A call that goes on after its read pass joins (loop thread) / leaves (any thread) the
  // connection's calls that CancelCalls reaches.
  void AddCall(CallCancellation& call);
  void RemoveCall(CallCancellation& call);
  // For the stop of the server `owner`, on each connection's loop: cancels the calls of its
  // connections (kStopping) / closes its connections, dropping what is left to write.
  static void CancelAll(const server* owner);
  static void CloseAll(const server* owner);

 private:
  struct Scan;
  enum class Phase : uint8_t { kFirstByte, kHandshake, kOpen };

  void advanceHandshake();
  void requestStep();
  void stepHandshake();
  void finishHandshake(tls::IoStatus status);
  void endEvicted(size_t under_way);
  bool sniff();
  void endHandshake(const base::Error& error);
  void endIfHandshakeLate();
  void leaveHandshake();
  ssize_t receive(char* bytes, size_t size, bool peek);
  ssize_t transmit(iovec* parts, size_t count);
  std::string errorText(int error) const;
  base::Error closedError() const;
  void readAll();
  bool readOnce(size_t& pass_bytes);
  bool readLarge(size_t& pass_bytes);
  Scan scan(const char* bytes, size_t size);
  void keepRest(const char* rest, size_t size, uint32_t frame_length);
  bool serveWholeFrames(char* bytes, size_t kept, size_t peeked, size_t& pass_bytes);
  bool throttled();
  bool hasRoom(size_t bytes) const;
  void reconcileBudget();
  bool waitForBudget(size_t bytes, size_t rest_needed);
  void budgetGranted(size_t bytes);
  void watchProgress(bool progressed);
  void endIfStalled(std::chrono::nanoseconds timeout);
  void postContinuation();
  bool putOffRead();
  void endReading(const base::Error& error);
  void peerGone();
  // Runs `task` with each connection of `owner`, on its loop.
  static void onEachOf(const server* owner, void (*task)(Connection&));
  void closeDescriptor();
  void freeOrPark(int fd);
  void freeParked();
  void cancelCalls(CallEnd reason);
  void shutdownSocket();
  base::Error readFailure(int error) const;
  base::Error streamEnd(ssize_t n, size_t kept);

  base::Error queue(std::string frame, bool at_pass_end);
  void takePassRepliesLocked();
  void flushAtTurnEnd();
  void flushDeferred();
  base::Error flushLocked();
  void endAfterWriteFailure();
  void setQueuedLocked();
  void flushQueued();
  void maybeFinish();

  const std::shared_ptr<server> owner_;
  runtime::EventLoop& loop_;
  // -1 once closed (closeDescriptor); written on the loop thread under out_mutex_, so that
  // the loop reads it freely and other threads under out_mutex_.
  int fd_;
  const std::string local_;
  const std::string remote_;
  const size_t max_queued_bytes_;
  const size_t max_calls_;
  std::atomic<bool> closed_{false};  // Close was called

  // TLS: set on the loop thread before the first call, constant afterwards.
  Phase phase_ = Phase::kOpen;
  std::unique_ptr<TlsChannel> tls_;                // null on a plain connection
  std::shared_ptr<const tls::PeerIdentity> peer_;  // the client certificate's names
  HandshakeGate::Slot slot_ = 0;                   // in the server's HandshakeGate; 0: none
  std::atomic<uint8_t> step_{0};                   // whether a handshake step waits or runs
  // The descriptor closeDescriptor let go while a step could still use it, for the step to free
  // as it ends (freeParked); -1 when none.
  std::atomic<int> parked_fd_{-1};
  // When an unfinished handshake ends the connection (steady clock, ns); 0 when none runs.
  std::atomic<int64_t> handshake_deadline_{0};

  // Reading: loop thread only, but the atomics.
  std::string partial_;             // the bytes of an unfinished frame
  size_t held_ = 0;                 // request budget held for partial_
  size_t granted_ = 0;              // request budget granted for the next read
  bool keep_grant_ = false;         // granted_ is for the rest of the large frame
  uint32_t large_length_ = 0;       // length of the large frame being read into partial_
  RequestBudget::Ticket wait_ = 0;  // the wait for budget, while waiting
  bool rescan_ = false;             // partial_ may hold whole frames, kept at the calls' bound
  bool in_pass_ = false;            // inside readAll: replies are queued for its end
  bool peer_gone_ = false;          // the peer hung up: frames read are dropped, not started
  // The replies of the current pass, to go out before anything queued after them.
  std::vector<std::string> pass_out_;
  bool continuation_posted_ = false;
  // Holds the connection while a read waits for its timer (putOffRead).
  std::shared_ptr<Connection> read_put_off_;
  bool finished_ = false;
  std::atomic<bool> read_ended_{false};
  std::atomic<size_t> calls_{0};
  // Since when an unfinished frame waits for its peer (steady clock, ns); 0 when none does.
  std::atomic<int64_t> stalled_since_{0};
  // Reading stopped at the calls' bound; the call that brings it back under resumes reading.
  std::atomic<bool> calls_throttled_{false};

  // Calls going on after their pass (AddCall).
  std::mutex calls_mutex_;
  CallCancellation* calls_list_ = nullptr;  // GUARDED_BY(calls_mutex_)

  std::mutex out_mutex_;
  std::deque<std::string> out_;  // GUARDED_BY(out_mutex_): frames not yet written
  size_t out_written_ = 0;       // GUARDED_BY(out_mutex_): bytes of out_.front() written
  // Bytes of pass_out_ and out_ left to write, read without a lock as a hint.
  std::atomic<size_t> out_bytes_{0};
  // GUARDED_BY(out_mutex_): replies wait for the end of the read pass or of the loop's turn.
  bool flush_deferred_ = false;
  bool counted_unwritten_ = false;  // GUARDED_BY(out_mutex_): told the server replies are left
  bool reply_throttled_ = false;    // GUARDED_BY(out_mutex_): reading stopped at the replies' bound
};

}  // namespace tarvel
