#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "tarvel/runtime/event_loop.h"
#include "tarvel/transport.h"

namespace tarvel {

class server;

// One accepted connection, served by one event loop on a non-blocking socket.
//
// Reading (loop thread): each read takes what the socket has into the loop's scratch buffer and
// every whole frame in it is decoded in place and handed to the server as a call. Only the
// bytes of an unfinished frame are kept by the connection, so an idle connection holds no
// buffer. A frame of 64 KiB or more first asks the server's request budget for its length and,
// when that does not fit, the connection is not read until budget is given back.
//
// Writing (any thread): Send queues a reply frame or, when nothing is queued, writes it at once.
// Replies queued during one read pass of the loop go out together in one writev at its end; a
// write that would block waits for the socket to be writable (EPOLLOUT) without holding a
// thread. Frames leave in the order Send was called.
//
// Lifetime: from Start until it is finished (reading has ended, no call holds it, nothing is
// left to write) the connection is owned by the set of live connections; calls hold it too.
// The descriptor is closed when the last owner lets go.
//
// Metrics: the connection counts as open from construction to destruction, and counts the
// bytes of every read and write and the frames the protocol refuses.
//
// As a Transporter (what request handlers and filters see): Write sends a frame like Send,
// Close shuts the connection down, Read and Dial are not supported.
class Connection final : public Transporter,
                         public runtime::Watcher,
                         public std::enable_shared_from_this<Connection> {
 public:
  // Frames shorter than this are decoded from the loop's scratch buffer and never wait for
  // budget.
  static constexpr size_t kScratchSize = 64 << 10;

  // Takes ownership of `fd`, a connected non-blocking socket.
  Connection(std::shared_ptr<server> owner, runtime::EventLoop& loop, int fd, std::string local,
             std::string remote);
  ~Connection() override;

  // Registers the connection with its loop.
  base::Error Start();

  void OnEvents(uint32_t events) override;

  // Writes or queues one encoded frame, taking its buffer (it goes back to the buffer pool).
  // A write failure is logged ("tarvel.server.writeMessage: failed to write data: ...").
  void Send(std::string frame);

  // A call of this connection started (loop thread) / ended after its last Send (any thread).
  void CallStarted() { calls_.fetch_add(1); }
  void CallEnded();

  base::Result<size_t> Read(std::span<char> buffer) override;
  base::Error Write(std::string_view data) override;
  base::Error Close() override;
  base::Error Dial(std::string_view network, std::string_view address) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Connections started and not yet finished, process-wide (for tests and statistics).
  static size_t Live();

 private:
  void readAll();
  bool readOnce();
  bool readLarge();
  bool decodeScratch(const char* bytes, size_t size);
  bool holdLargeFrame(uint32_t length);
  void resumeReading();
  void endReading(const base::Error& error);
  base::Error readFailure(int error) const;

  void flushLocked();
  void flushQueued();
  void maybeFinish();

  const std::shared_ptr<server> owner_;
  runtime::EventLoop& loop_;
  const int fd_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};  // Close was called

  // Reading: loop thread only, but read_ended_, which calls read to decide on finishing.
  std::string partial_;          // the bytes of an unfinished frame
  uint32_t large_length_ = 0;    // length of the large frame in partial_, its budget taken
  uint32_t waiting_length_ = 0;  // length of the large frame that waits for budget
  bool in_pass_ = false;         // inside readAll: replies are queued for its end
  bool drain_to_end_ = false;    // the peer has ended its stream: read until recv says so
  bool finished_ = false;
  std::atomic<bool> read_ended_{false};
  std::atomic<size_t> calls_{0};

  std::mutex out_mutex_;
  std::deque<std::string> out_;     // GUARDED_BY(out_mutex_): frames not yet written
  size_t out_written_ = 0;          // GUARDED_BY(out_mutex_): bytes of out_.front() written
  bool flush_at_pass_end_ = false;  // GUARDED_BY(out_mutex_)
};

}  // namespace tarvel
