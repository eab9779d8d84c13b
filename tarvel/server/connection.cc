#include "tarvel/server/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "tarvel/io.h"
#include "tarvel/logger.h"
#include "tarvel/metrics/server_metrics.h"
#include "tarvel/protocol.h"
#include "tarvel/server/server_impl.h"
#include "tarvel/util/bufferpool/bufferpool.h"
#include "tarvel/util/errno_text.h"

namespace tarvel {
namespace {

constexpr std::string_view kClosedText = "use of closed network connection";
constexpr size_t kMaxIovecs = 64;
constexpr size_t kLargeReadStep = 256 << 10;
constexpr int kReadsPerPass = 16;

// The live connections, which own them while they are registered with their loops.
struct LiveSet {
  std::mutex mutex;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;  // GUARDED_BY(mutex)
};

LiveSet& live() {
  static LiveSet* const set = new LiveSet;  // used until exit
  return *set;
}

// The scratch buffer of the loop running on this thread.
char* scratch() {
  thread_local std::unique_ptr<char[]> buffer(new char[Connection::kScratchSize]);
  return buffer.get();
}

// Counts a frame the protocol refused in the server's metrics; faults that are not the frame's
// shape (a header that does not decode) are not refusals.
void countRefusal(FrameFault fault) {
  switch (fault) {
    case FrameFault::kBadMagic:
      metrics::OnFrameRefused(metrics::FrameRefusal::kBadMagic);
      return;
    case FrameFault::kBadType:
      metrics::OnFrameRefused(metrics::FrameRefusal::kBadType);
      return;
    case FrameFault::kBadLength:
      metrics::OnFrameRefused(metrics::FrameRefusal::kBadLength);
      return;
    case FrameFault::kOverCap:
      metrics::OnFrameRefused(metrics::FrameRefusal::kOverCap);
      return;
    case FrameFault::kNone:
    case FrameFault::kBadHeader:
      return;
  }
}

void logWriteFailure(const base::Error& err) {
  GetLogger().Errorf("tarvel.server.writeMessage: failed to write data: {}", err);
}

}  // namespace

Connection::Connection(std::shared_ptr<server> owner, runtime::EventLoop& loop, int fd,
                       std::string local, std::string remote)
    : owner_(std::move(owner)),
      loop_(loop),
      fd_(fd),
      local_(std::move(local)),
      remote_(std::move(remote)) {
  metrics::OnConnectionOpened();
}

Connection::~Connection() {
  metrics::OnConnectionClosed();
  for (std::string& frame : out_) bufferpool::Put(std::move(frame));
  ::close(fd_);
}

size_t Connection::Live() {
  std::lock_guard lock(live().mutex);
  return live().connections.size();
}

base::Error Connection::Start() {
  {
    std::lock_guard lock(live().mutex);
    live().connections.emplace(this, shared_from_this());
  }
  // Edge-triggered: every event is read until the socket is drained, and EPOLLOUT needs no
  // switching on and off.
  base::Error err = loop_.Add(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this);
  if (err) {
    std::lock_guard lock(live().mutex);
    live().connections.erase(this);
  }
  return err;
}

void Connection::OnEvents(uint32_t events) {
  // A worker may have queued after its write would block just before this event; the lock
  // orders the two, so no writable edge is ever missed.
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) flushQueued();
  // After the peer's end of stream no further edge comes: read on to it.
  if ((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) drain_to_end_ = true;
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) readAll();
}

base::Error Connection::readFailure(int error) const {
  std::string text = closed_.load() ? std::string(kClosedText) : util::ErrnoText(error);
  return base::Error::Format("read tcp {}->{}: {}", local_, remote_, text);
}

void Connection::readAll() {
  if (read_ended_.load() || finished_ || waiting_length_ != 0) return;
  in_pass_ = true;
  owner_->passStarted();
  int reads = 0;
  bool more = true;
  while (more && reads++ < kReadsPerPass) more = readOnce();
  in_pass_ = false;
  // A busy connection yields to the loop's other connections; edge-triggered epoll will not
  // report the bytes it left, so the loop comes back to it.
  if (more) loop_.Post([self = shared_from_this()] { self->readAll(); });
  bool flush;
  {
    std::lock_guard lock(out_mutex_);
    flush = flush_at_pass_end_;
    flush_at_pass_end_ = false;
    if (flush) flushLocked();
  }
  // The replies of the pass's calls on the loop are written or queued now.
  owner_->passEnded();
  maybeFinish();
}

// One read from the socket and the frames it completes; false when reading stops for now.
bool Connection::readOnce() {
  if (large_length_ != 0) return readLarge();
  char* bytes = scratch();
  const size_t kept = partial_.size();
  const size_t room = kScratchSize - kept;
  ssize_t n = ::recv(fd_, bytes + kept, room, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    base::Error cause = n == 0 ? (closed_.load() ? readFailure(0) : ErrEOF) : readFailure(errno);
    endReading(owner_->protocol().StreamError(kept, cause));
    return false;
  }
  metrics::OnBytesReceived(static_cast<size_t>(n));
  metrics::OnRequestsRead();
  std::memcpy(bytes, partial_.data(), kept);
  const bool decoded = decodeScratch(bytes, kept + static_cast<size_t>(n));
  metrics::OnRequestsHandled();
  if (!decoded) return false;
  // A short read drained the socket; edge-triggered epoll reports the next bytes.
  return drain_to_end_ || static_cast<size_t>(n) == room;
}

// Decodes every whole frame of the scratch buffer and keeps the rest; false when reading stops.
bool Connection::decodeScratch(const char* bytes, size_t size) {
  std::string_view rest(bytes, size);
  std::shared_ptr<Connection> self;  // for the calls, taken once for all frames of the read
  for (;;) {
    FrameResult frame = owner_->protocol().DecodeFrame(rest);
    if (frame.error) {
      countRefusal(frame.fault);
      endReading(frame.error);
      return false;
    }
    if (!frame.message) {
      if (rest.empty()) {
        std::string().swap(partial_);
      } else {
        partial_.assign(rest);
      }
      if (frame.frame_length >= kScratchSize) return holdLargeFrame(frame.frame_length);
      return true;
    }
    rest.remove_prefix(frame.consumed);
    CallStarted();
    if (self == nullptr) self = shared_from_this();
    owner_->dispatch(self, std::move(frame.message), frame.consumed, false);
    if (owner_->closing()) {
      // The frame that was awaited is served; the connection is not read any further.
      endReading(ErrEOF);
      return false;
    }
  }
}

// Takes budget for the large frame begun in partial_, or stops reading until it can.
bool Connection::holdLargeFrame(uint32_t length) {
  std::weak_ptr<Connection> weak = weak_from_this();
  auto retry = [weak] {
    if (std::shared_ptr<Connection> self = weak.lock()) {
      self->loop_.Post([self] { self->resumeReading(); });
    }
  };
  if (!owner_->budget().TryTake(length, retry)) {
    waiting_length_ = length;
    return false;
  }
  large_length_ = length;
  partial_.reserve(length);
  return true;
}

void Connection::resumeReading() {
  if (waiting_length_ == 0 || read_ended_.load()) return;
  const uint32_t length = waiting_length_;
  waiting_length_ = 0;
  if (!holdLargeFrame(length)) return;
  readAll();
}

// Reads the large frame straight into partial_, which becomes the body of its request.
bool Connection::readLarge() {
  const size_t kept = partial_.size();
  // Grown only by what each read may bring, so memory follows the bytes that arrived.
  const size_t step = std::min<size_t>(large_length_ - kept, kLargeReadStep);
  partial_.resize(kept + step);
  ssize_t n = ::recv(fd_, partial_.data() + kept, step, 0);
  partial_.resize(kept + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    base::Error cause = n == 0 ? (closed_.load() ? readFailure(0) : ErrEOF) : readFailure(errno);
    owner_->budget().Give(large_length_);
    large_length_ = 0;
    endReading(owner_->protocol().StreamError(kept, cause));
    return false;
  }
  metrics::OnBytesReceived(static_cast<size_t>(n));
  if (partial_.size() < large_length_) return drain_to_end_ || static_cast<size_t>(n) == step;
  const uint32_t length = large_length_;
  large_length_ = 0;
  std::string frame;
  frame.swap(partial_);
  FrameResult decoded = owner_->protocol().DecodeFrame(frame);
  if (decoded.error) {
    countRefusal(decoded.fault);
    owner_->budget().Give(length);
    endReading(decoded.error);
    return false;
  }
  CallStarted();
  owner_->dispatch(shared_from_this(), std::move(decoded.message), length, true);
  if (owner_->closing()) {
    endReading(ErrEOF);
    return false;
  }
  return true;
}

void Connection::endReading(const base::Error& error) {
  read_ended_.store(true);
  std::string().swap(partial_);
  if (error.Is(ErrEOF)) return;
  if (error.text().find(kClosedText) != std::string::npos) {
    GetLogger().Errorf("tarvel.server.serveTransport: connection {} is closed", remote_);
  } else {
    GetLogger().Errorf("tarvel.server.serveTransport: failed to read request: {}", error);
  }
}

void Connection::Send(std::string frame) {
  std::lock_guard lock(out_mutex_);
  if (!out_.empty()) {
    out_.push_back(std::move(frame));
    return;
  }
  out_.push_back(std::move(frame));
  if (loop_.InLoopThread() && in_pass_) {
    flush_at_pass_end_ = true;
    return;
  }
  flushLocked();
}

// Writes what is queued, in one writev per up to kMaxIovecs frames, until the queue is empty or
// the socket is full.
void Connection::flushLocked() {
  while (!out_.empty()) {
    iovec parts[kMaxIovecs];
    size_t count = std::min(out_.size(), kMaxIovecs);
    for (size_t i = 0; i < count; ++i) {
      size_t skip = i == 0 ? out_written_ : 0;
      parts[i].iov_base = out_[i].data() + skip;
      parts[i].iov_len = out_[i].size() - skip;
    }
    // One frame goes out with send, which the kernel takes with less work than sendmsg.
    ssize_t n;
    if (count == 1) {
      n = ::send(fd_, parts[0].iov_base, parts[0].iov_len, MSG_NOSIGNAL);
    } else {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    }
    if (n < 0 && errno == EINTR) continue;
    // The rest waits for EPOLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      std::string text = closed_.load() ? std::string(kClosedText) : util::ErrnoText(errno);
      base::Error err = base::Error::Format("write tcp {}->{}: {}", local_, remote_, text);
      for (std::string& frame : out_) {
        logWriteFailure(err);
        bufferpool::Put(std::move(frame));
      }
      out_.clear();
      out_written_ = 0;
      break;
    }
    size_t written = static_cast<size_t>(n);
    metrics::OnBytesSent(written);
    while (written > 0) {
      size_t left = out_.front().size() - out_written_;
      if (written < left) {
        out_written_ += written;
        break;
      }
      written -= left;
      out_written_ = 0;
      bufferpool::Put(std::move(out_.front()));
      out_.pop_front();
    }
  }
}

void Connection::flushQueued() {
  {
    std::lock_guard lock(out_mutex_);
    if (out_.empty() || flush_at_pass_end_) return;
    flushLocked();
  }
  maybeFinish();
}

void Connection::CallEnded() {
  if (calls_.fetch_sub(1) == 1 && read_ended_.load()) {
    loop_.Post([self = shared_from_this()] { self->maybeFinish(); });
  }
}

// Once reading has ended, no call holds the connection and nothing is left to write, the
// connection leaves its loop and the live set.
void Connection::maybeFinish() {
  if (finished_ || !read_ended_.load() || calls_.load() != 0) return;
  {
    std::lock_guard lock(out_mutex_);
    if (!out_.empty()) return;
  }
  finished_ = true;
  loop_.Remove(fd_);
  // Released after the loop's current batch of events, which may still name this watcher.
  loop_.Post([this] {
    std::shared_ptr<Connection> self;
    std::lock_guard lock(live().mutex);
    auto it = live().connections.find(this);
    if (it != live().connections.end()) {
      self = std::move(it->second);
      live().connections.erase(it);
    }
  });
}

base::Result<size_t> Connection::Read(std::span<char>) {
  return base::Error::New("read tcp: the connection is read by its event loop");
}

base::Error Connection::Write(std::string_view data) {
  std::string frame = bufferpool::Get();
  frame.append(data);
  Send(std::move(frame));
  return {};
}

base::Error Connection::Close() {
  if (closed_.exchange(true)) {
    return base::Error::Format("close tcp {}->{}: {}", local_, remote_, kClosedText);
  }
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

base::Error Connection::Dial(std::string_view network, std::string_view address) {
  return base::Error::Format("dial {} {}: already connected", network, address);
}

}  // namespace tarvel
