#include "tarvel/client/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tarvel/client/client.h"
#include "tarvel/io.h"
#include "tarvel/util/duration.h"
#include "tarvel/util/errno_text.h"
#include "tarvel/util/thread_cache.h"

namespace tarvel::client {
namespace {

// The read buffer a connection starts with and returns to once a larger frame is through.
constexpr size_t kReadBufferSize = 32 << 10;
// Reads into less room than this first move the buffered bytes to the front.
constexpr size_t kMinReadRoom = 4 << 10;
// The bytes one turn of a connection reads before it lets the loop's other connections go
// first.
constexpr size_t kReadBytesPerTurn = 128 << 10;
// Replies answering no call that a connection takes beyond its allowance (Connection).
constexpr uint64_t kUnknownReplySlack = 64;
// Map nodes of answered calls kept for new calls.
constexpr size_t kMaxSpareNodes = 64;
// A framing buffer or write queue above this size is not kept once empty.
constexpr size_t kMaxKeptWriteBuffer = 1 << 20;
// Idle pooled objects of each kind that a calling thread keeps for itself: a call takes a
// request and returns it with its reply, so a few spare the shared pools all but the reply's
// return.
constexpr size_t kCallerThreadCache = 4;
// Edge-triggered for both directions: a read drains the socket, and writability is looked at
// only while something waits to be written.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kAllEvents = kReadEvents | EPOLLOUT;

}  // namespace

void PendingCall::Complete(base::Result<MessagePtr> outcome) {
  if (waiter != nullptr) {
    waiter->Wake(std::move(outcome));
  } else if (done) {
    done(std::move(outcome));
  } else if (outcome.ok()) {
    PutMessage(std::move(outcome.value));
  }
}

base::Result<std::shared_ptr<Connection>> Connection::Open(int fd, runtime::EventLoop& loop,
                                                           std::shared_ptr<const Protocol> protocol,
                                                           std::string local, std::string remote,
                                                           ConnectionLimits limits,
                                                           std::unique_ptr<tls::Stream> tls) {
  std::shared_ptr<Connection> connection(new Connection(
      fd, loop, std::move(protocol), std::move(local), std::move(remote), limits, std::move(tls)));
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Error::Format("tarvel.client: fcntl: {}", util::ErrnoText(errno));
  }
  connection->interest_ = kAllEvents;
  if (base::Error err = loop.Add(fd, kAllEvents, connection.get())) return err;
  return connection;
}

Connection::Connection(int fd, runtime::EventLoop& loop, std::shared_ptr<const Protocol> protocol,
                       std::string local, std::string remote, ConnectionLimits limits,
                       std::unique_ptr<tls::Stream> tls)
    : loop_(loop),
      fd_(fd),
      protocol_(std::move(protocol)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      limits_(limits),
      tls_(std::move(tls)) {}

Connection::~Connection() {
  if (fd_open_) ::close(fd_);
}

base::Result<uint64_t> Connection::Send(MessagePtr request, PendingCall* call) {
  util::EnableThreadCaches(kCallerThreadCache);
  const uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  request->SetSeq(seq);
  // Each thread frames its calls in a buffer of its own, which keeps its storage.
  thread_local std::string frame;
  frame.clear();
  base::Error err = protocol_->EncodeMessage(*request, frame);
  PutMessage(std::move(request));
  if (err) return err;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return broken_;
    if (call != nullptr) {
      if (spare_nodes_.empty()) {
        pending_.emplace(seq, std::move(*call));
      } else {
        PendingMap::node_type node = std::move(spare_nodes_.back());
        spare_nodes_.pop_back();
        node.key() = seq;
        node.mapped() = std::move(*call);
        pending_.insert(std::move(node));
      }
    }
  }
  if (call == nullptr) unanswered_allowance_.fetch_add(1, std::memory_order_relaxed);
  err = write(frame);
  if (frame.capacity() > kMaxKeptWriteBuffer) std::string().swap(frame);
  if (err && (call == nullptr || reclaim(seq, call))) return err;
  return seq;
}

bool Connection::reclaim(uint64_t seq, PendingCall* call) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(seq);
  if (it == pending_.end()) return false;
  *call = std::move(it->second);
  pending_.erase(it);
  return true;
}

bool Connection::Forget(uint64_t seq) {
  bool none_left;
  {
    std::lock_guard lock(mutex_);
    if (pending_.erase(seq) == 0) return false;
    none_left = pending_.empty();
  }
  unanswered_allowance_.fetch_add(1, std::memory_order_relaxed);
  if (none_left && holding_large_frame_.load()) {
    // A caller holding the read side drops the frame itself as it gives the side back.
    loop_.Post([self = shared_from_this()] {
      std::unique_lock reading(self->read_mutex_, std::try_to_lock);
      if (reading.owns_lock() && !self->removed_) self->dropUnwantedLargeFrame();
    });
  }
  return true;
}

size_t Connection::ReadBufferBytes() const {
  return read_buffer_bytes_.load(std::memory_order_relaxed);
}

size_t Connection::QueuedBytes() {
  std::lock_guard lock(write_mutex_);
  return queued_.size() - queued_written_;
}

base::Error Connection::brokenError() {
  std::lock_guard lock(mutex_);
  return broken_;
}

base::Error Connection::write(std::string_view frame) {
  std::unique_lock lock(write_mutex_);
  if (!fd_open_) {
    lock.unlock();
    return brokenError();
  }
  // Calls started by callbacks while the loop handles this connection's events go out
  // together, in one write once the events are handled.
  if (!queued_.empty() || (loop_.InLoopThread() && handling_events_)) {
    const size_t queued = queued_.size() - queued_written_;
    if (queued != 0 && queued + frame.size() > limits_.max_queued_bytes) return ErrQueueFull;
    queued_.append(frame);
    // Set already when frames were queued; otherwise read by this same thread after the
    // events.
    writing_.store(true, std::memory_order_relaxed);
    return {};
  }
  writing_.store(true);
  while (!frame.empty()) {
    ssize_t n = transmit(frame.data(), frame.size());
    if (n >= 0) {
      frame.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      queued_.append(frame);
      // The registration may lack writability since a caller's read gave the socket back.
      base::Error err = updateInterest();
      if (err.ok()) return {};
      lock.unlock();
      return breakOnWriteError(err);
    } else if (errno != EINTR) {
      base::Error err = writeError(errno);
      lock.unlock();
      return breakOnWriteError(err);
    }
  }
  writing_.store(false);
  return {};
}

base::Error Connection::breakOnWriteError(const base::Error& err) {
  base::Error reason;
  {
    std::lock_guard lock(mutex_);
    if (broken_.ok()) broken_ = err.Wrap("tarvel.client: connection lost");
    reason = broken_;
  }
  requestTeardown();
  return reason;
}

void Connection::Close() {
  {
    std::lock_guard lock(mutex_);
    if (broken_.ok()) broken_ = ErrClosed;
  }
  requestTeardown();
}

void Connection::OnBroken(std::function<void(const base::Error& reason)> broken) {
  base::Error reason;
  {
    std::lock_guard lock(mutex_);
    if (!broken_reported_) {
      on_broken_ = std::move(broken);
      return;
    }
    reason = broken_;
  }
  broken(reason);
}

bool Connection::IsBrokenError(const base::Error& err) {
  if (err.ok()) return false;
  std::lock_guard lock(mutex_);
  return err == broken_;
}

void Connection::requestTeardown() {
  if (teardown_requested_.exchange(true)) return;
  loop_.Post([self = shared_from_this()] { self->teardown(ErrClosed); });
}

void Connection::CloseAndWait() {
  if (loop_.InLoopThread()) {
    teardown(ErrClosed);
    return;
  }
  Close();
  while (!torn_down_.load(std::memory_order_acquire)) torn_down_.wait(false);
}

void Connection::OnEvents(uint32_t events) {
  if (removed_) return;
  const uint32_t closing = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  if ((events & closing) != 0) peer_ended_ = true;
  if ((events & (EPOLLIN | closing)) != 0 ||
      (read_waits_for_writable_ && (events & EPOLLOUT) != 0)) {
    // Held by a caller reading its own reply: it re-arms the socket once it gives the read side
    // back, which raises a new event for whatever it leaves unread.
    std::unique_lock reading(read_mutex_, std::try_to_lock);
    if (reading.owns_lock() && !readTurn()) return;
  }
  if (writing_.load()) flush();
}

bool Connection::readTurn() {
  // A reading caller's failure is on its way to the loop as a task.
  if (read_failed_) return true;
  handling_events_ = true;
  const bool open = readAvailable();
  handling_events_ = false;
  return open;
}

void Connection::postReadTurn() {
  if (read_turn_posted_) return;
  read_turn_posted_ = true;
  loop_.Post([self = shared_from_this()] {
    self->read_turn_posted_ = false;
    self->OnEvents(EPOLLIN);
  });
}

void Connection::ensureReadBuffer() {
  if (in_ == nullptr) {
    setReadBuffer(std::make_unique_for_overwrite<char[]>(kReadBufferSize), kReadBufferSize);
  }
}

bool Connection::readAvailable() {
  ensureReadBuffer();
  size_t read = 0;
  for (;;) {
    if (in_size_ - end_ < kMinReadRoom) compact();
    const size_t room = in_size_ - end_;
    ssize_t n = receive(in_.get() + end_, room);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      read += static_cast<size_t>(n);
      if (!decodeFrames()) return false;
      // Edge-triggered: bytes arriving after a short read raise a new event, unless the peer's
      // end has already been reported, which must be read to the end now. A TLS read is short
      // at the end of each record, whatever the socket still holds.
      if (static_cast<size_t>(n) < room && !peer_ended_ && !tls_) return true;
      // Epoll reports no edge for the bytes left: the posted turn comes back for them.
      if (read >= kReadBytesPerTurn) {
        postReadTurn();
        return true;
      }
    } else if (n == 0) {
      fail(protocol_->StreamError(end_ - begin_, ErrEOF));
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR) {
      fail(protocol_->StreamError(end_ - begin_, readError(errno)));
      return false;
    }
  }
}

bool Connection::decodeFrames() {
  if (skipping_ != 0) {
    const size_t dropped = std::min(skipping_, end_ - begin_);
    begin_ += dropped;
    skipping_ -= dropped;
  }
  while (begin_ < end_) {
    FrameResult frame = protocol_->DecodeFrame(std::string_view(in_.get() + begin_, end_ - begin_));
    if (frame.error) {
      fail(frame.error);
      return false;
    }
    if (frame.frame_length > limits_.max_reply_size) {
      fail(base::Error::Format("reply of {} bytes exceeds the limit of {}", frame.frame_length,
                               limits_.max_reply_size));
      return false;
    }
    if (frame.message) {
      begin_ += frame.consumed;
      if (large_frame_length_ != 0) {
        large_frame_length_ = 0;
        holding_large_frame_.store(false);
      }
      if (!deliver(std::move(frame.message))) return false;
      continue;
    }
    if (frame.frame_length > in_size_ - begin_) {
      if (frame.frame_length > in_size_ && !anyPending()) {
        dropPartialFrame(frame.frame_length);
        break;
      }
      makeRoomFor(frame.frame_length);
    }
    if (frame.frame_length > kReadBufferSize) {
      large_frame_length_ = frame.frame_length;
      holding_large_frame_.store(true);
    }
    break;
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
    shrinkReadBuffer();
  }
  return true;
}

void Connection::setReadBuffer(std::unique_ptr<char[]> buffer, size_t size) {
  in_ = std::move(buffer);
  in_size_ = size;
  read_buffer_bytes_.store(size, std::memory_order_relaxed);
}

void Connection::shrinkReadBuffer() {
  if (in_size_ <= kReadBufferSize) return;
  setReadBuffer(std::make_unique_for_overwrite<char[]>(kReadBufferSize), kReadBufferSize);
  large_frame_length_ = 0;
  holding_large_frame_.store(false);
}

bool Connection::anyPending() {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

void Connection::dropPartialFrame(size_t frame_length) {
  skipping_ = frame_length - (end_ - begin_);
  begin_ = end_ = 0;
  shrinkReadBuffer();
}

void Connection::dropUnwantedLargeFrame() {
  // Everything buffered belongs to the one partial frame at begin_, which decodeFrames leaves
  // there only while it lacks bytes.
  if (!holding_large_frame_.load() || anyPending()) return;
  dropPartialFrame(large_frame_length_);
}

void Connection::compact() {
  if (begin_ == 0) return;
  std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

void Connection::makeRoomFor(size_t frame_length) {
  if (frame_length <= in_size_) {
    compact();
    return;
  }
  auto bigger = std::make_unique_for_overwrite<char[]>(frame_length);
  std::memcpy(bigger.get(), in_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  setReadBuffer(std::move(bigger), frame_length);
}

bool Connection::deliver(MessagePtr reply) {
  const bool loop_thread = loop_.InLoopThread();
  PendingCall call;
  bool unknown;
  bool handed_over = false;
  bool post_handed_over = false;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(reply->GetSeq());
    unknown = it == pending_.end();
    if (unknown) {
      ++unknown_replies_;
    } else {
      PendingMap::node_type node = pending_.extract(it);
      call = std::move(node.mapped());
      node.mapped() = PendingCall{};
      if (spare_nodes_.size() < kMaxSpareNodes) spare_nodes_.push_back(std::move(node));
      // Handed over in the same step as it leaves the pending calls, so that a teardown
      // completes it before it reports the connection done.
      if (call.done && !loop_thread) {
        handed_over = true;
        post_handed_over = handed_over_.empty();
        handed_over_.emplace_back(std::move(call), std::move(reply));
      }
    }
  }
  if (unknown && unknown_replies_ >
                     unanswered_allowance_.load(std::memory_order_relaxed) + kUnknownReplySlack) {
    PutMessage(std::move(reply));
    fail(base::Error::Format("{} replies answer no call", unknown_replies_));
    return false;
  }
  if (handed_over) {
    if (post_handed_over) loop_.Post([self = shared_from_this()] { self->completeHandedOver(); });
    return true;
  }
  // A reply nobody waits for any longer (its call timed out) is dropped.
  call.Complete(std::move(reply));
  return true;
}

void Connection::completeHandedOver() {
  std::vector<std::pair<PendingCall, MessagePtr>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(handed_over_);
  }
  for (auto& [call, reply] : calls) call.Complete(std::move(reply));
}

void Connection::flush() {
  std::unique_lock lock(write_mutex_);
  while (!queued_.empty()) {
    ssize_t n = transmit(queued_.data() + queued_written_, queued_.size() - queued_written_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Frames keep being appended while the socket is full: drop the written half.
        if (queued_written_ > queued_.size() / 2) {
          queued_.erase(0, queued_written_);
          queued_written_ = 0;
        }
        base::Error err = updateInterest();
        if (err.ok()) return;
        lock.unlock();
        fail(err);
        return;
      }
      base::Error err = writeError(errno);
      lock.unlock();
      fail(err);
      return;
    }
    queued_written_ += static_cast<size_t>(n);
    if (queued_written_ == queued_.size()) {
      queued_.clear();
      queued_written_ = 0;
      if (queued_.capacity() > kMaxKeptWriteBuffer) std::string().swap(queued_);
    }
  }
  writing_.store(false);
}

void Connection::fail(const base::Error& cause) {
  if (!loop_.InLoopThread()) {
    read_failed_ = true;
    loop_.Post([self = shared_from_this(), cause] { self->fail(cause); });
    return;
  }
  teardown(cause.Is(ErrEOF) ? ErrClosed : cause.Wrap("tarvel.client: connection lost"));
}

void Connection::teardown(const base::Error& reason) {
  if (removed_) return;
  removed_ = true;
  // Events of this batch may still name this connection: keep it until the batch is over.
  loop_.Post([self = shared_from_this()] {});
  // Broken first, so that no call registers any more and a writer that finds the descriptor
  // closed has the reason to give.
  PendingMap pending;
  base::Error why;
  std::function<void(const base::Error&)> on_broken;
  {
    std::lock_guard lock(mutex_);
    if (broken_.ok()) broken_ = reason;
    why = broken_;
    pending.swap(pending_);
    broken_reported_ = true;
    on_broken.swap(on_broken_);
  }
  bool caller_reads;
  {
    std::lock_guard lock(write_mutex_);
    fd_open_ = false;
    (void)loop_.Remove(fd_);
    if (tls_) {
      std::lock_guard tls_lock(tls_mutex_);
      tls_->Shutdown();
    }
    caller_reads = own_reader_;
    // A reading caller waits on the descriptor: the shutdown ends its wait, and it closes the
    // descriptor once it no longer uses it.
    if (caller_reads) {
      ::shutdown(fd_, SHUT_RDWR);
    } else {
      ::close(fd_);
    }
    std::string().swap(queued_);
    queued_written_ = 0;
    writing_.store(false);
  }
  completeHandedOver();
  for (auto& [seq, call] : pending) call.Complete(why);
  if (on_broken) on_broken(why);
  if (!caller_reads) {
    setReadBuffer(nullptr, 0);
    begin_ = end_ = 0;
  }
  torn_down_.store(true, std::memory_order_release);
  torn_down_.notify_all();
}

bool Connection::TakeReading() {
  if (tls_ || loop_.InLoopThread() || !aloneAndOpen() || !read_mutex_.try_lock()) return false;
  bool taken = !read_failed_ && aloneAndOpen();
  if (taken) {
    std::lock_guard lock(write_mutex_);
    taken = fd_open_;
    if (taken) {
      own_reader_ = true;
      if (updateInterest()) {
        own_reader_ = false;
        taken = false;
      }
    }
  }
  if (taken) return true;
  read_mutex_.unlock();
  // A read event that the loop met meanwhile found the read side held and was left: the
  // re-registration raises it again.
  std::unique_lock lock(write_mutex_);
  if (!fd_open_) return false;
  base::Error err = loop_.Modify(fd_, interest_, this);
  lock.unlock();
  if (err) breakOnWriteError(err);
  return false;
}

bool Connection::aloneAndOpen() {
  std::lock_guard lock(mutex_);
  return pending_.empty() && broken_.ok();
}

void Connection::ReadOwnReply(const ReplyWaiter& waiter, ReplyWaiter::Clock::time_point deadline) {
  ensureReadBuffer();
  while (!waiter.Done() && !read_failed_ && waitReadable(deadline)) {
    if (in_size_ - end_ < kMinReadRoom) compact();
    ssize_t n = ::recv(fd_, in_.get() + end_, in_size_ - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      decodeFrames();
    } else if (n == 0) {
      fail(protocol_->StreamError(end_ - begin_, ErrEOF));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail(protocol_->StreamError(end_ - begin_, readError(errno)));
    }
  }
  GiveBackReading();
}

void Connection::GiveBackReading() {
  if (!read_failed_) dropUnwantedLargeFrame();
  read_mutex_.unlock();
  // After the unlock: the event the re-arm raises for bytes left unread must find the read side
  // free.
  std::unique_lock lock(write_mutex_);
  own_reader_ = false;
  if (!fd_open_) {
    ::close(fd_);
    return;
  }
  base::Error err = updateInterest();
  lock.unlock();
  if (err) breakOnWriteError(err);
}

uint32_t Connection::wantedInterest() const {
  if (tls_) return kAllEvents;
  uint32_t events = own_reader_ ? EPOLLET : kReadEvents;
  if (!queued_.empty()) events |= EPOLLOUT;
  return events;
}

base::Error Connection::updateInterest() {
  const uint32_t wanted = wantedInterest();
  if (wanted == interest_) return {};
  if (base::Error err = loop_.Modify(fd_, wanted, this)) return err;
  interest_ = wanted;
  return {};
}

bool Connection::waitReadable(ReplyWaiter::Clock::time_point deadline) const {
  pollfd wait{fd_, POLLIN | POLLRDHUP, 0};
  timespec left{};
  const timespec* limit = nullptr;
  if (deadline != ReplyWaiter::Clock::time_point::max()) {
    const auto remaining = deadline - ReplyWaiter::Clock::now();
    if (remaining <= ReplyWaiter::Clock::duration::zero()) return false;
    left = util::ToTimespec(remaining);
    limit = &left;
  }
  const int ready = ::ppoll(&wait, 1, limit, nullptr);
  return ready > 0 || (ready < 0 && errno == EINTR);
}

ssize_t Connection::receive(char* buffer, size_t size) {
  if (!tls_) return ::recv(fd_, buffer, size, 0);
  std::lock_guard lock(tls_mutex_);
  return tlsResult(tls_->Read(buffer, size), true);
}

ssize_t Connection::transmit(const char* data, size_t size) {
  if (!tls_) return ::send(fd_, data, size, MSG_NOSIGNAL);
  std::lock_guard lock(tls_mutex_);
  return tlsResult(tls_->Write(data, size), false);
}

ssize_t Connection::tlsResult(const tls::IoResult& result, bool reading) {
  switch (result.status) {
    case tls::IoStatus::kDone:
      if (reading) read_waits_for_writable_ = false;
      return static_cast<ssize_t>(result.bytes);
    case tls::IoStatus::kClosed:
      // The peer's close_notify: the end of the stream for a read, a closed pipe for a write.
      if (reading) return 0;
      errno = EPIPE;
      return -1;
    case tls::IoStatus::kWantWrite:
      if (reading) read_waits_for_writable_ = true;
      errno = EAGAIN;
      return -1;
    case tls::IoStatus::kWantRead:
      // Renegotiation is off, so only a read waits for the socket's bytes.
      errno = EAGAIN;
      return -1;
    case tls::IoStatus::kError:
      break;
  }
  tls_failure_ = tls_->Error();
  errno = EPROTO;
  return -1;
}

base::Error Connection::tlsFailure() const {
  std::lock_guard lock(tls_mutex_);
  return tls_failure_;
}

base::Error Connection::readError(int error) const {
  if (tls_ && error == EPROTO) return tlsFailure();
  return base::Error::Format("read tcp {}->{}: {}", local_, remote_, util::ErrnoText(error));
}

base::Error Connection::writeError(int error) const {
  if (tls_ && error == EPROTO) return tlsFailure();
  return base::Error::Format("write tcp {}->{}: {}", local_, remote_, util::ErrnoText(error));
}

}  // namespace tarvel::client
