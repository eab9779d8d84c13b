#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tarvel/client/reply_waiter.h"
#include "tarvel/message.h"
#include "tarvel/protocol.h"
#include "tarvel/runtime/event_loop.h"
#include "tarvel/tls/stream.h"

namespace tarvel::client {

// The bounds of one connection's memory (see Connection).
struct ConnectionLimits {
  size_t max_queued_bytes = 16 << 20;
  size_t max_reply_size = 64 << 20;
};

// How a call waits for its outcome: a caller asleep on its waiter, or a callback.
struct PendingCall {
  ReplyWaiter* waiter = nullptr;
  std::function<void(base::Result<MessagePtr> reply)> done;

  void Complete(base::Result<MessagePtr> outcome);
};

// The calling side of one connection, served by an event loop. The loop reads what the socket
// has, decodes every whole frame in place and completes the pending call of each reply's Seq;
// callers write their frames themselves while nothing is queued, and what the socket does not
// take at once is queued and written by the loop, in one write of everything queued, when the
// socket is writable again. Calls started by callbacks while the loop handles the connection's
// replies are queued too and go out together once the replies are handled.
//
// Each event reads at most a bounded number of bytes; a connection with more to read posts the
// rest to the loop, so that a server that floods one connection holds up the loop's other
// connections by one such turn at most.
//
// Limits (ConnectionLimits): a reply frame declaring more than max_reply_size bytes ends the
// connection; a frame that would take the write queue past max_queued_bytes fails with
// ErrQueueFull and is not sent (a frame goes out whatever its size while nothing is queued);
// replies that answer no call count against the calls that gave up on their reply (and the
// requests sent without one), and more of them than that, beyond a small slack, end the
// connection. A large reply frame that is only partly in no longer holds its buffer once no
// call waits on the connection: its remaining bytes are read and dropped.
//
// When the connection ends (Close, the server closing it, a read, decode or write failure),
// the loop removes and closes the descriptor and completes every pending call with the reason:
// ErrClosed after Close or a clean close by the server, else
// "tarvel.client: connection lost: <cause>", the cause worded as a blocking read of the same
// stream would have worded it.
//
// With a TLS stream (its handshake done), every read and write goes through it, one at a time
// under a lock of its own; the loop reads each turn until the stream waits for the socket, as
// a record is taken whole. Without one the socket is read and written directly.
//
// A caller blocked on the only call of a plain connection may read its reply itself
// (TakeReading, ReadOwnReply): the loop stops watching the socket for reading meanwhile, so a
// reply costs no wake-up of the loop's thread, only the caller's own. Whoever reads holds the
// read side (buffer, frame limits, unknown replies) alone, under the same bounds as the loop.
// Replies the caller reads for other blocked calls wake those calls; replies for callbacks are
// handed to the loop, so callbacks still run on the loop thread only.
//
// Ownership: shared by the Client and by the loop's tasks, so that the loop may still look at
// it until the end of the batch of events in which it was removed.
//
// Thread-safety: Send, Forget, Close, OnBroken and IsBrokenError from any thread; TakeReading
// from any thread, and ReadOwnReply and GiveBackReading from the thread whose TakeReading
// returned true; OnEvents on the loop thread.
class Connection final : public runtime::Watcher, public std::enable_shared_from_this<Connection> {
 public:
  // Takes over `fd`, a connected stream socket (closed here on failure too), makes it
  // non-blocking and registers it with `loop`. `local` and `remote` are its addresses. `tls`,
  // when given, is the TLS session over `fd`, its handshake done.
  static base::Result<std::shared_ptr<Connection>> Open(int fd, runtime::EventLoop& loop,
                                                        std::shared_ptr<const Protocol> protocol,
                                                        std::string local, std::string remote,
                                                        ConnectionLimits limits = {},
                                                        std::unique_ptr<tls::Stream> tls = nullptr);

  ~Connection() override;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Gives `request` the next Seq, frames it and writes it, and with `call` registers the call
  // for the reply of that Seq; returns the Seq. On failure `call` is left to the caller, who
  // completes it. When the connection ends while the frame is written, the call is completed
  // by the connection and the result is the Seq, as for a frame that went out.
  base::Result<uint64_t> Send(MessagePtr request, PendingCall* call);

  // Drops the pending call of `seq`; false when its outcome is already being delivered.
  bool Forget(uint64_t seq);

  // Takes the read side for the calling thread before it sends the only call waiting on the
  // connection, and stops the loop watching the socket for reading; false (nothing taken) on a
  // TLS connection, on the loop's thread, while another call waits or another thread reads, or
  // once the connection has ended. After true, the caller must call ReadOwnReply, or
  // GiveBackReading when its call was not sent.
  bool TakeReading();
  // With the read side taken: reads the socket and delivers its replies until `waiter` has its
  // outcome, `deadline` passes or the read fails (the loop then ends the connection with the
  // failure), and gives the read side back to the loop. The waiter may still lack its outcome
  // on return.
  void ReadOwnReply(const ReplyWaiter& waiter, ReplyWaiter::Clock::time_point deadline);
  // Gives the read side back to the loop, which watches the socket again.
  void GiveBackReading();

  // The bytes of frames waiting for the socket.
  size_t QueuedBytes();
  // The size of the read buffer, which holds the replies partly in.
  size_t ReadBufferBytes() const;

  // Ends the connection with ErrClosed on the loop thread; returns at once. Idempotent.
  void Close();

  // Calls `broken` with the reason once the connection has ended: on the loop thread after the
  // pending calls are completed and before CloseAndWait returns, or here at once when that has
  // already happened. Replaces a callback that has not run.
  void OnBroken(std::function<void(const base::Error& reason)> broken);
  // Whether `err` is the reason this connection ended (the very error, not one that reads the
  // same).
  bool IsBrokenError(const base::Error& err);

  // Ends the connection and returns once the loop has completed every call and will call no
  // callback any more. On the loop's thread it does the work itself. Must not be called on
  // another loop's thread nor from a callback of this connection.
  void CloseAndWait();

  const std::string& LocalAddr() const { return local_; }

  void OnEvents(uint32_t events) override;

 private:
  Connection(int fd, runtime::EventLoop& loop, std::shared_ptr<const Protocol> protocol,
             std::string local, std::string remote, ConnectionLimits limits,
             std::unique_ptr<tls::Stream> tls);

  // The socket's recv and send, or the TLS stream's read and write in their terms: bytes, 0 at
  // the peer's end (a write then fails with EPIPE), -1 with errno EAGAIN while waiting for the
  // socket, -1 with errno EPROTO when the TLS session failed (readError and writeError then
  // give its reason).
  ssize_t receive(char* buffer, size_t size);
  ssize_t transmit(const char* data, size_t size);
  ssize_t tlsResult(const tls::IoResult& result, bool reading);
  base::Error tlsFailure() const;

  // Writes `frame` now, or queues what the socket does not take.
  base::Error write(std::string_view frame);
  // Hands `call` back from the pending calls; false when the connection already completed it.
  bool reclaim(uint64_t seq, PendingCall* call);
  // The reason calls fail once the connection is broken.
  base::Error brokenError();
  // Marks the connection broken by a failed write and has the loop end it; returns the reason
  // calls fail from now on.
  base::Error breakOnWriteError(const base::Error& err);
  void requestTeardown();

  // Whether no call waits and the connection has not ended.
  bool aloneAndOpen();
  // The epoll events the connection should be registered for now. REQUIRES: write_mutex_.
  uint32_t wantedInterest() const;
  // Registers the connection for wantedInterest() when that differs from what it has.
  // REQUIRES: write_mutex_ held and fd_open_.
  base::Error updateInterest();
  // Waits until the socket has bytes to read or `deadline` passes; false at the deadline.
  bool waitReadable(ReplyWaiter::Clock::time_point deadline) const;
  // Completes, on the loop thread, the callback calls whose replies a reading caller decoded.
  void completeHandedOver();

  // The read side's, under read_mutex_.
  void ensureReadBuffer();
  bool decodeFrames();
  // Drops the partial frame at begin_, of `frame_length` bytes: what is buffered now and the
  // rest as it arrives.
  void dropPartialFrame(size_t frame_length);
  // Drops the partial large frame once no call waits any longer.
  void dropUnwantedLargeFrame();
  // Completes the call of `reply`; false when the connection ended (too many unknown Seqs).
  bool deliver(MessagePtr reply);
  // Moves the buffered bytes to the front, into a larger buffer when a frame of
  // `frame_length` bytes would not fit.
  void makeRoomFor(size_t frame_length);
  void setReadBuffer(std::unique_ptr<char[]> buffer, size_t size);
  // Back to the usual read buffer, when a larger one is held.
  void shrinkReadBuffer();
  void compact();
  // Ends the connection with `cause`: at once on the loop thread, else (a caller reading) by
  // a task posted to the loop, reading nothing more meanwhile.
  void fail(const base::Error& cause);

  // Loop thread only.
  // readAvailable, with the calls that the replies' callbacks start queued to go out together
  // afterwards; false once the connection has ended.
  bool readTurn();
  // Reads until the socket is drained, or posts the next turn once this one has read
  // kReadBytesPerTurn; false once the connection has ended.
  bool readAvailable();
  void postReadTurn();
  // Whether some call still waits for a reply.
  bool anyPending();
  void flush();
  void teardown(const base::Error& reason);

  base::Error readError(int error) const;
  base::Error writeError(int error) const;

  runtime::EventLoop& loop_;
  const int fd_;
  const std::shared_ptr<const Protocol> protocol_;
  const std::string local_;
  const std::string remote_;
  const ConnectionLimits limits_;
  const std::unique_ptr<tls::Stream> tls_;
  mutable std::mutex tls_mutex_;  // one step of tls_ at a time
  base::Error tls_failure_;       // GUARDED_BY(tls_mutex_): why the session failed
  // Loop thread only: a read of tls_ waits for the socket to take bytes (a TLS 1.3 key update's
  // answer), so writability must bring a read turn.
  bool read_waits_for_writable_ = false;
  std::atomic<uint64_t> next_seq_{1};
  // Replies that may come without a call waiting: calls that gave up and requests sent without
  // a call.
  std::atomic<uint64_t> unanswered_allowance_{0};
  // Set while the loop holds a partial frame in a buffer larger than the usual one.
  std::atomic<bool> holding_large_frame_{false};

  using PendingMap = std::unordered_map<uint64_t, PendingCall>;
  std::mutex mutex_;
  PendingMap pending_;  // GUARDED_BY(mutex_)
  // GUARDED_BY(mutex_): nodes of answered calls, reused for new calls so that a call costs no
  // allocation of its own in the map.
  std::vector<PendingMap::node_type> spare_nodes_;
  // GUARDED_BY(mutex_): callback calls whose replies a reading caller decoded, with their
  // replies, for the loop to complete (completeHandedOver, or teardown first).
  std::vector<std::pair<PendingCall, MessagePtr>> handed_over_;
  base::Error broken_;                                 // GUARDED_BY(mutex_); set once
  std::function<void(const base::Error&)> on_broken_;  // GUARDED_BY(mutex_)
  bool broken_reported_ = false;                       // GUARDED_BY(mutex_)

  std::mutex write_mutex_;
  // GUARDED_BY(write_mutex_): whole frames waiting for the socket, of which the first
  // queued_written_ bytes are written; empty when nothing waits.
  std::string queued_;
  size_t queued_written_ = 0;
  bool fd_open_ = true;  // GUARDED_BY(write_mutex_)
  // GUARDED_BY(write_mutex_): a caller holds the read side; teardown then leaves the descriptor
  // shut down but open, and the read buffer alone, for the caller to close on giving back.
  bool own_reader_ = false;
  uint32_t interest_ = 0;  // GUARDED_BY(write_mutex_): the epoll events registered
  // Set while a caller writes or frames are queued: the loop then looks at the queue when the
  // socket turns writable. Set before a caller's write, so a writability edge that follows the
  // write's EAGAIN always finds it.
  std::atomic<bool> writing_{false};

  std::atomic<bool> teardown_requested_{false};
  std::atomic<bool> torn_down_{false};  // set once every call is completed

  // Held by whoever reads: the loop for its read turns (it never waits for it: a turn that
  // finds it held is left to the caller's re-arm on giving back), or a caller between
  // TakeReading and giving back. It guards the read side: the buffer, holding bytes
  // [begin_, end_), and the fields up to unknown_replies_.
  std::mutex read_mutex_;
  bool read_failed_ = false;  // a reading caller's read failed: the loop ends the connection
  std::unique_ptr<char[]> in_;
  size_t in_size_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::atomic<size_t> read_buffer_bytes_{0};  // in_size_, for any thread
  size_t large_frame_length_ = 0;  // the partial frame's length while holding_large_frame_
  size_t skipping_ = 0;            // bytes still to drop of a frame nobody waits for
  uint64_t unknown_replies_ = 0;   // replies whose Seq no call waited for
  // Loop thread only: whether the peer's end was reported (read on to it), whether a read turn
  // is posted, whether the loop is in this connection's OnEvents, and whether it removed the
  // connection.
  bool peer_ended_ = false;
  bool read_turn_posted_ = false;
  bool handling_events_ = false;
  bool removed_ = false;
};

}  // namespace tarvel::client
