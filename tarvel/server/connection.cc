#include "tarvel/server/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "tarvel/io.h"
#include "tarvel/logger.h"
#include "tarvel/metrics/server_metrics.h"
#include "tarvel/protocol.h"
#include "tarvel/server/peer.h"
#include "tarvel/server/server_impl.h"
#include "tarvel/util/bufferpool/bufferpool.h"
#include "tarvel/util/duration.h"
#include "tarvel/util/errno_text.h"

namespace tarvel {
namespace {

constexpr std::string_view kClosedText = "use of closed network connection";
constexpr size_t kMaxIovecs = 64;
// What one read pass takes at most before the loop's other connections get their turn.
constexpr size_t kPassBytes = 64 << 10;
// The first byte of a TLS handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// Connection::step_: no handshake step waits or runs / one waits, for every event so far / one
// runs (an event meanwhile makes it kStepQueued: the step runs again).
constexpr uint8_t kStepIdle = 0;
constexpr uint8_t kStepQueued = 1;
constexpr uint8_t kStepRunning = 2;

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

// What a scan of the scratch buffer found.
struct Connection::Scan {
  size_t consumed = 0;       // bytes of the whole frames it served
  uint32_t next_length = 0;  // length of the frame after them, once its header is in
  bool stop = false;         // reading has ended
};

Connection::Connection(std::shared_ptr<server> owner, runtime::EventLoop& loop, int fd,
                       std::string local, std::string remote)
    : owner_(std::move(owner)),
      loop_(loop),
      fd_(fd),
      local_(std::move(local)),
      remote_(std::move(remote)),
      max_queued_bytes_(owner_->option().max_queued_reply_bytes),
      max_calls_(owner_->option().max_calls_per_connection) {
  metrics::OnConnectionOpened();
  const ServerTlsOption& tls = owner_->option().tls;
  if (tls.mode == TlsMode::kOff) return;
  phase_ = Phase::kFirstByte;
  handshake_deadline_.store(
      util::SteadyNowNs() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(tls.handshake_timeout).count());
}

Connection::~Connection() {
  metrics::OnConnectionClosed();
  for (std::string& frame : out_) bufferpool::Put(std::move(frame));
  for (std::string& frame : pass_out_) bufferpool::Put(std::move(frame));
  if (fd_ >= 0) ::close(fd_);
}

size_t Connection::Live() {
  std::lock_guard lock(live().mutex);
  return live().connections.size();
}

void Connection::EndStalled(const server* owner, std::chrono::nanoseconds timeout) {
  const int64_t now = util::SteadyNowNs();
  const int64_t limit = now - timeout.count();
  std::vector<std::shared_ptr<Connection>> stalled;
  std::vector<std::shared_ptr<Connection>> late;
  {
    std::lock_guard lock(live().mutex);
    for (const auto& [raw, conn] : live().connections) {
      if (raw->owner_.get() != owner) continue;
      const int64_t since = raw->stalled_since_.load();
      if (since != 0 && since <= limit) stalled.push_back(conn);
      const int64_t handshake_deadline = raw->handshake_deadline_.load();
      if (handshake_deadline != 0 && handshake_deadline <= now) late.push_back(conn);
    }
  }
  for (std::shared_ptr<Connection>& conn : stalled) {
    runtime::EventLoop& loop = conn->loop_;
    loop.Post([conn = std::move(conn), timeout] { conn->endIfStalled(timeout); });
  }
  for (std::shared_ptr<Connection>& conn : late) {
    runtime::EventLoop& loop = conn->loop_;
    loop.Post([conn = std::move(conn)] { conn->endIfHandshakeLate(); });
  }
}

void Connection::ShutdownUnwritten(const server* owner) {
  std::lock_guard lock(live().mutex);
  for (const auto& [raw, conn] : live().connections) {
    if (raw->owner_.get() == owner && raw->out_bytes_.load(std::memory_order_relaxed) != 0) {
      raw->shutdownSocket();
    }
  }
}

void Connection::shutdownSocket() {
  std::lock_guard lock(out_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::CancelAll(const server* owner) {
  onEachOf(owner, [](Connection& conn) { conn.cancelCalls(CallEnd::kStopping); });
}

void Connection::CloseAll(const server* owner) {
  onEachOf(owner, [](Connection& conn) {
    if (!conn.read_ended_.load()) conn.endReading(ErrEOF);
    conn.closeDescriptor();
    conn.maybeFinish();
  });
}

void Connection::onEachOf(const server* owner, void (*task)(Connection&)) {
  std::lock_guard lock(live().mutex);
  for (const auto& [raw, conn] : live().connections) {
    if (raw->owner_.get() == owner) raw->loop_.Post([conn, task] { task(*conn); });
  }
}

void Connection::AddCall(CallCancellation& call) {
  std::lock_guard lock(calls_mutex_);
  call.next_ = calls_list_;
  if (calls_list_ != nullptr) calls_list_->prev_ = &call;
  calls_list_ = &call;
}

void Connection::RemoveCall(CallCancellation& call) {
  std::lock_guard lock(calls_mutex_);
  if (call.prev_ != nullptr) {
    call.prev_->next_ = call.next_;
  } else {
    calls_list_ = call.next_;
  }
  if (call.next_ != nullptr) call.next_->prev_ = call.prev_;
  call.prev_ = call.next_ = nullptr;
}

// A cancelled coroutine is resumed from the loop's timers, never inside Cancel, so the list
// stays as it is while it is walked.
void Connection::cancelCalls(CallEnd reason) {
  std::lock_guard lock(calls_mutex_);
  for (CallCancellation* call = calls_list_; call != nullptr; call = call->next_) {
    CallEnd running = CallEnd::kRunning;
    if (call->reason_.compare_exchange_strong(running, reason, std::memory_order_acq_rel)) {
      call->Cancel();
    }
  }
}

void Connection::peerGone() {
  peer_gone_ = true;
  if (!read_ended_.load()) endReading(ErrEOF);
  cancelCalls(CallEnd::kPeerGone);
  closeDescriptor();
  maybeFinish();
}

// Loop thread: lets the descriptor go now and drops what is left to write.
void Connection::closeDescriptor() {
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(out_mutex_);
    if (fd_ < 0) return;
    (void)loop_.Remove(fd_, this);
    freeOrPark(fd_);
    fd_ = -1;
    for (std::string& frame : pass_out_) dropped.push_back(std::move(frame));
    for (std::string& frame : out_) dropped.push_back(std::move(frame));
    pass_out_.clear();
    out_.clear();
    out_written_ = 0;
    out_bytes_.store(0, std::memory_order_relaxed);
    flush_deferred_ = false;
    setQueuedLocked();
  }
  for (std::string& frame : dropped) bufferpool::Put(std::move(frame));
}

// Loop thread, once reading has ended: no handshake step starts any more (requestStep), so with
// none waiting or running the descriptor is freed now. A step under way on a handshake thread
// may still read or write it, and a number freed under it could be a new connection's by then:
// the socket is shut down, so that its peer sees the end at once and the step fails fast, and
// the descriptor is parked for the step to free when it ends.
void Connection::freeOrPark(int fd) {
  if (step_.load() == kStepIdle) {
    ::close(fd);
    return;
  }
  ::shutdown(fd, SHUT_RDWR);
  parked_fd_.store(fd);
  // The step may have ended before the descriptor was parked.
  if (step_.load() == kStepIdle) freeParked();
}

// Whoever takes the parked descriptor frees it: the step as it ends, or the loop when the step
// ended as it was parked.
void Connection::freeParked() {
  const int fd = parked_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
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
  if (phase_ != Phase::kOpen) {
    advanceHandshake();
    return;
  }
  // A worker may have queued after its write would block just before this event; the lock
  // orders the two, so no writable edge is ever missed.
  if ((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    // One last pass takes what the socket still holds, for the faults it may show (logged as
    // ever); its frames are not started.
    peer_gone_ = true;
    cancelCalls(CallEnd::kPeerGone);
    if (!continuation_posted_) readAll();
    peerGone();
    return;
  }
  if ((events & EPOLLOUT) != 0) flushQueued();
  // A queued continuation reads on; a second pass would only let this connection read more.
  if (continuation_posted_) return;
  // A TLS read may have waited for writability (a session message to answer).
  const uint32_t wake =
      tls_ != nullptr ? ~uint32_t{0} : (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP);
  if ((events & wake) != 0 && !putOffRead()) readAll();
}

// Under overload one read a few milliseconds later takes what several reads would take now,
// and its replies go out in one write.
bool Connection::putOffRead() {
  if (read_put_off_ != nullptr) return true;
  const std::chrono::milliseconds delay = owner_->option().overload_read_delay;
  if (delay.count() <= 0 || !owner_->refusingCalls()) return false;
  read_put_off_ = shared_from_this();
  loop_.Arm(this, Timer::Clock::now() + delay);
  return true;
}

void Connection::OnTimer() {
  const std::shared_ptr<Connection> self = std::move(read_put_off_);
  if (!finished_ && !continuation_posted_) readAll();
}

// Reads the first byte, then has the handshake run as far as the socket allows (on a
// handshake thread, HandshakeGate); a plain connection of mode both is served at once.
void Connection::advanceHandshake() {
  if (read_ended_.load()) return;
  if (phase_ == Phase::kFirstByte && !sniff()) return;
  if (phase_ == Phase::kHandshake) return requestStep();
  readAll();
}

// One step of the handshake for the events so far, unless one waits already.
void Connection::requestStep() {
  if (step_.exchange(kStepQueued) != kStepIdle) return;
  HandshakeGate::RunStep(runtime::MakeTask([self = shared_from_this()] { self->stepHandshake(); }));
}

// On a handshake thread: runs the handshake until it waits for the socket, again while events
// came meanwhile; once it is through or has failed, the loop takes over. A descriptor the loop
// let go while the step ran (closeDescriptor) is freed once the step no longer uses it.
void Connection::stepHandshake() {
  for (;;) {
    step_.store(kStepRunning);
    if (read_ended_.load()) break;
    const tls::IoStatus status = tls_->Handshake();
    if (status == tls::IoStatus::kWantRead || status == tls::IoStatus::kWantWrite) {
      uint8_t running = kStepRunning;
      if (!step_.compare_exchange_strong(running, kStepIdle)) continue;
      freeParked();
      return;
    }
    step_.store(kStepIdle);
    freeParked();
    loop_.Post([self = shared_from_this(), status] { self->finishHandshake(status); });
    return;
  }
  step_.store(kStepIdle);
  freeParked();
}

// On the loop: the handshake is through (then the connection is served) or has ended. A step
// run after the handshake was through or had failed says so again, and is ignored.
void Connection::finishHandshake(tls::IoStatus status) {
  if (phase_ != Phase::kHandshake || read_ended_.load()) return;
  if (status == tls::IoStatus::kClosed) return endHandshake(ErrEOF);
  if (status == tls::IoStatus::kError) {
    return endHandshake(
        base::Error::Format("tls handshake with {} failed: {}", remote_, tls_->Error()));
  }
  tls::PeerIdentity peer = tls_->Peer();
  if (!peer.common_name.empty() || !peer.dns_names.empty() || !peer.ip_addresses.empty() ||
      !peer.uris.empty()) {
    peer_ = std::make_shared<const tls::PeerIdentity>(std::move(peer));
  }
  phase_ = Phase::kOpen;
  leaveHandshake();
  readAll();
}

// A handshake left the gate for a newer one (HandshakeGate::Admit).
void Connection::endEvicted(size_t under_way) {
  slot_ = 0;
  if (phase_ != Phase::kHandshake || read_ended_.load()) return;
  endHandshake(base::Error::Format("tls handshake with {}: ended for a newer one ({} under way)",
                                   remote_, under_way));
}

// Tells TLS from plain by the first byte, without taking it; false while it has not come or
// when the connection ended.
bool Connection::sniff() {
  unsigned char first = 0;
  ssize_t n;
  do {
    n = ::recv(fd_, &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    endHandshake(n == 0 ? ErrEOF : readFailure(errno));
    return false;
  }
  const ServerTlsOption& option = owner_->option().tls;
  if (first == kTlsHandshakeRecord) {
    base::Result<std::unique_ptr<TlsChannel>> channel =
        TlsChannel::New(owner_->tlsContext(), fd_, option.allowed_clients);
    if (!channel.ok()) {
      endHandshake(channel.error);
      return false;
    }
    tls_ = std::move(channel.value);
    phase_ = Phase::kHandshake;
    std::weak_ptr<Connection> weak = weak_from_this();
    slot_ = owner_->handshakes().Admit([weak](size_t under_way) {
      std::shared_ptr<Connection> self = weak.lock();
      if (self == nullptr) return;
      runtime::EventLoop& loop = self->loop_;
      loop.Post([self = std::move(self), under_way] { self->endEvicted(under_way); });
    });
    return true;
  }
  if (option.mode == TlsMode::kBoth) {
    phase_ = Phase::kOpen;
    leaveHandshake();
    return true;
  }
  endHandshake(base::Error::Format(
      "connection {} is not TLS (first byte {:#04x}): closed without a reply", remote_, first));
  return false;
}

// Ends a connection whose handshake failed; the failure is logged unless it is ErrEOF, its line
// coalesced with the others of a flood.
void Connection::endHandshake(const base::Error& error) {
  if (!error.Is(ErrEOF)) {
    owner_->handshakes().NoteFailure(fmt::format("tarvel.server.serveTransport: {}", error),
                                     remote_);
  }
  endReading(ErrEOF);
  maybeFinish();
}

void Connection::endIfHandshakeLate() {
  if (phase_ == Phase::kOpen || read_ended_.load()) return;
  endHandshake(base::Error::Format("tls handshake with {}: not finished within {}", remote_,
                                   util::FormatDuration(owner_->option().tls.handshake_timeout)));
}

void Connection::leaveHandshake() {
  handshake_deadline_.store(0);
  if (slot_ == 0) return;
  owner_->handshakes().Leave(slot_);
  slot_ = 0;
}

Context Connection::CallContext() const {
  return peer_ == nullptr ? Context() : Context().WithValue(kPeerKey, peer_);
}

// The socket's reads and writes, through the TLS session when there is one.
ssize_t Connection::receive(char* bytes, size_t size, bool peek) {
  if (tls_ == nullptr) return ::recv(fd_, bytes, size, peek ? MSG_PEEK : 0);
  return tls_->Receive(bytes, size, peek);
}

ssize_t Connection::transmit(iovec* parts, size_t count) {
  if (tls_ != nullptr) return tls_->Send(parts, count);
  // One frame goes out with send, which the kernel takes with less work than sendmsg.
  if (count == 1) return ::send(fd_, parts[0].iov_base, parts[0].iov_len, MSG_NOSIGNAL);
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  return ::sendmsg(fd_, &message, MSG_NOSIGNAL);
}

base::Error Connection::closedError() const {
  return base::Error::Format("write tcp {}->{}: {}", local_, remote_, kClosedText);
}

std::string Connection::errorText(int error) const {
  if (closed_.load()) return std::string(kClosedText);
  if (tls_ != nullptr && error == EPROTO) return tls_->Error().text();
  return util::ErrnoText(error);
}

base::Error Connection::readFailure(int error) const {
  return base::Error::Format("read tcp {}->{}: {}", local_, remote_, errorText(error));
}

// The error of a read that returned `n` <= 0, with `kept` bytes of an unfinished frame.
base::Error Connection::streamEnd(ssize_t n, size_t kept) {
  base::Error cause = n == 0 ? (closed_.load() ? readFailure(0) : ErrEOF) : readFailure(errno);
  return owner_->protocol().StreamError(kept, cause);
}

void Connection::readAll() {
  if (read_ended_.load() || finished_ || wait_ != 0) return;
  in_pass_ = true;
  owner_->passStarted();
  size_t pass_bytes = 0;
  bool more = true;
  while (more && pass_bytes < kPassBytes) more = readOnce(pass_bytes);
  in_pass_ = false;
  // A busy connection yields to the loop's other connections; edge-triggered epoll will not
  // report the bytes it left, so the loop comes back to it.
  if (more) postContinuation();
  watchProgress(!more && pass_bytes != 0);
  // The replies of the pass's calls on the loop are written or queued now.
  flushDeferred();
}

void Connection::postContinuation() {
  if (continuation_posted_) return;
  continuation_posted_ = true;
  loop_.Post([self = shared_from_this()] {
    self->continuation_posted_ = false;
    self->readAll();
  });
}

// Starts or stops the clock of an unfinished frame that waits for its peer; `progressed`: the
// pass read bytes and then found the socket empty.
void Connection::watchProgress(bool progressed) {
  if (partial_.empty() || wait_ != 0 || continuation_posted_ || read_ended_.load() ||
      out_bytes_.load(std::memory_order_relaxed) >= max_queued_bytes_ || calls_throttled_.load()) {
    if (stalled_since_.load() != 0) stalled_since_.store(0);
    return;
  }
  if (progressed || stalled_since_.load() == 0) stalled_since_.store(util::SteadyNowNs());
}

void Connection::endIfStalled(std::chrono::nanoseconds timeout) {
  const int64_t since = stalled_since_.load();
  if (since == 0 || util::SteadyNowNs() - since < timeout.count() || read_ended_.load()) return;
  ::shutdown(fd_, SHUT_RDWR);
  endReading(base::Error::Format("read tcp {}->{}: no byte of the unfinished frame for {}", local_,
                                 remote_, util::FormatDuration(timeout)));
  maybeFinish();
}

// Whether reading must stop at a bound; the one who brings the connection back under it
// resumes reading (flushLocked, CallEnded).
bool Connection::throttled() {
  if (out_bytes_.load(std::memory_order_relaxed) >= max_queued_bytes_) {
    std::lock_guard lock(out_mutex_);
    if (out_bytes_.load(std::memory_order_relaxed) >= max_queued_bytes_) {
      reply_throttled_ = true;
      return true;
    }
  }
  if (calls_.load() >= max_calls_) {
    calls_throttled_.store(true);
    if (calls_.load() >= max_calls_) return true;
    calls_throttled_.store(false);
  }
  return false;
}

bool Connection::hasRoom(size_t bytes) const {
  return granted_ >= bytes || owner_->budget().HasRoom(bytes, held_ + granted_);
}

// Makes the budget this connection holds the size of partial_: what a read added is taken, the
// rest of a grant (unless kept for the frame) and what left partial_ is given back.
void Connection::reconcileBudget() {
  const size_t want = partial_.size();
  const size_t have = held_ + granted_;
  held_ = want;
  if (keep_grant_ && have >= want) {
    granted_ = have - want;
    return;
  }
  granted_ = 0;
  if (want > have) owner_->budget().Take(want - have);
  if (have > want) owner_->budget().Give(have - want);
}

// Waits for `bytes` of budget for the next read, the peer still owing `rest_needed` bytes of the
// frame; returns false (reading stops until the grant arrives).
bool Connection::waitForBudget(size_t bytes, size_t rest_needed) {
  RequestBudget* budget = &owner_->budget();
  std::weak_ptr<Connection> weak = weak_from_this();
  const RequestBudget::Ask ask{bytes, std::max(bytes, rest_needed), held_ + granted_};
  wait_ = budget->Wait(ask, [weak, budget](size_t granted) {
    std::shared_ptr<Connection> self = weak.lock();
    if (self == nullptr) {
      budget->Give(granted);
      return;
    }
    runtime::EventLoop& loop = self->loop_;
    loop.Post([self = std::move(self), granted] { self->budgetGranted(granted); });
  });
  return false;
}

// A grant beyond the next read (the rest of the frame) is kept until the frame is whole.
void Connection::budgetGranted(size_t bytes) {
  granted_ += bytes;
  wait_ = 0;
  if (read_ended_.load()) {
    reconcileBudget();
    maybeFinish();
    return;
  }
  keep_grant_ = large_length_ != 0;
  readAll();
}

// One read from the socket and the frames it completes; false when reading stops for now.
bool Connection::readOnce(size_t& pass_bytes) {
  if (throttled()) return false;
  if (large_length_ != 0) return readLarge(pass_bytes);
  char* bytes = scratch();
  const size_t kept = partial_.size();
  if (rescan_) {
    rescan_ = false;
    std::memcpy(bytes, partial_.data(), kept);
    const Scan found = scan(bytes, kept);
    if (found.stop) return false;
    keepRest(bytes + found.consumed, kept - found.consumed, found.next_length);
    return true;
  }
  const size_t room = kScratchSize - kept;
  // Without room for what this read may keep, its bytes stay in the socket but for whole frames.
  const bool peek = !hasRoom(room);
  ssize_t n = receive(bytes + kept, room, peek);
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    endReading(streamEnd(n, kept));
    peerGone();
    return false;
  }
  std::memcpy(bytes, partial_.data(), kept);
  if (peek) return serveWholeFrames(bytes, kept, static_cast<size_t>(n), pass_bytes);
  metrics::OnBytesReceived(static_cast<size_t>(n));
  pass_bytes += static_cast<size_t>(n);
  metrics::OnRequestsRead();
  const Scan found = scan(bytes, kept + static_cast<size_t>(n));
  metrics::OnRequestsHandled();
  if (found.stop) return false;
  keepRest(bytes + found.consumed, kept + static_cast<size_t>(n) - found.consumed,
           found.next_length);
  // A short read drained the socket; edge-triggered epoll reports the next bytes. A TLS read
  // ends at its record, so only kWantRead says the socket is drained. After the peer's end no
  // further edge comes: its socket is read on to the end.
  return rescan_ || peer_gone_ || static_cast<size_t>(n) == room ||
         (tls_ != nullptr && !tls_->SocketDrained());
}

// Serves the whole frames of the `kept` bytes and the `peeked` ones after them, taking from the
// socket only what they used; when there is none, waits for room to keep the frame's start.
bool Connection::serveWholeFrames(char* bytes, size_t kept, size_t peeked, size_t& pass_bytes) {
  metrics::OnRequestsRead();
  const Scan found = scan(bytes, kept + peeked);
  metrics::OnRequestsHandled();
  if (found.stop) return false;
  if (found.consumed == 0) {
    const size_t rest_needed = found.next_length != 0 ? found.next_length - kept : peeked + 1;
    return waitForBudget(kScratchSize - kept, rest_needed);
  }
  // The first frame began with the kept bytes, so the frames served took more than those.
  const size_t from_socket = found.consumed - kept;
  ssize_t n;
  do {
    n = receive(bytes, from_socket, false);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(from_socket)) {
    endReading(readFailure(n < 0 ? errno : EIO));
    peerGone();
    return false;
  }
  metrics::OnBytesReceived(from_socket);
  pass_bytes += from_socket;
  std::string().swap(partial_);
  reconcileBudget();
  return true;
}

// Starts every whole frame of the scratch buffer's `size` bytes.
Connection::Scan Connection::scan(const char* bytes, size_t size) {
  Scan result;
  std::string_view rest(bytes, size);
  std::shared_ptr<Connection> self;  // for the calls, taken once for all frames of the read
  for (;;) {
    FrameResult frame = owner_->protocol().DecodeFrame(rest);
    if (frame.error) {
      countRefusal(frame.fault);
      endReading(frame.error);
      result.stop = true;
      return result;
    }
    if (!frame.message) {
      result.consumed = size - rest.size();
      result.next_length = frame.frame_length;
      return result;
    }
    rest.remove_prefix(frame.consumed);
    if (peer_gone_) {
      PutMessage(std::move(frame.message));
      continue;
    }
    if (self == nullptr) self = shared_from_this();
    owner_->dispatch(self, std::move(frame.message), frame.consumed, false);
    if (calls_.load() >= max_calls_ && !rest.empty()) {
      // The frames left are kept, and scanned once the connection is read again.
      result.consumed = size - rest.size();
      rescan_ = true;
      return result;
    }
  }
}

// Keeps the `size` bytes of an unfinished frame of `frame_length` bytes (0 when its header is
// not in yet) in partial_, held in the budget.
void Connection::keepRest(const char* rest, size_t size, uint32_t frame_length) {
  if (size == 0) {
    if (partial_.capacity() != 0 || held_ + granted_ != 0) {
      std::string().swap(partial_);
      reconcileBudget();
    }
    return;
  }
  partial_.assign(rest, size);
  reconcileBudget();
  if (frame_length >= kScratchSize) {
    large_length_ = frame_length;
    // Reserved, not touched: resident memory follows the bytes that arrive, and no copies of a
    // growing buffer are left behind in the heap.
    partial_.reserve(frame_length);
  }
}

// Reads the large frame into partial_, which becomes the body of its request. Each read goes
// through the scratch buffer, so that no page of the frame is touched before its bytes arrive.
bool Connection::readLarge(size_t& pass_bytes) {
  const size_t kept = partial_.size();
  const size_t step = std::min<size_t>(large_length_ - kept, kScratchSize);
  if (!hasRoom(step)) return waitForBudget(step, large_length_ - kept);
  char* bytes = scratch();
  ssize_t n = receive(bytes, step, false);
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    endReading(streamEnd(n, kept));
    peerGone();
    return false;
  }
  partial_.append(bytes, static_cast<size_t>(n));
  metrics::OnBytesReceived(static_cast<size_t>(n));
  pass_bytes += static_cast<size_t>(n);
  reconcileBudget();
  if (partial_.size() < large_length_) {
    return peer_gone_ || static_cast<size_t>(n) == step || tls_ != nullptr;
  }
  keep_grant_ = false;
  reconcileBudget();  // what is left of a grant goes back
  const uint32_t length = large_length_;
  large_length_ = 0;
  std::string frame;
  frame.swap(partial_);
  held_ = 0;  // the call holds the frame's bytes from here on
  FrameResult decoded = owner_->protocol().DecodeFrame(frame);
  if (decoded.error) {
    countRefusal(decoded.fault);
    owner_->budget().Give(length);
    endReading(decoded.error);
    return false;
  }
  if (peer_gone_) {
    owner_->budget().Give(length);
    PutMessage(std::move(decoded.message));
    return true;
  }
  owner_->dispatch(shared_from_this(), std::move(decoded.message), length, true);
  return true;
}

void Connection::endReading(const base::Error& error) {
  read_ended_.store(true);
  // A wait granted meanwhile is given back where the grant arrives (budgetGranted).
  if (wait_ != 0) owner_->budget().Cancel(wait_);
  wait_ = 0;
  std::string().swap(partial_);
  large_length_ = 0;
  keep_grant_ = false;
  reconcileBudget();
  stalled_since_.store(0);
  leaveHandshake();
  if (error.Is(ErrEOF)) return;
  if (error.text().find(kClosedText) != std::string::npos) {
    GetLogger().Errorf("tarvel.server.serveTransport: connection {} is closed", remote_);
  } else {
    GetLogger().Errorf("tarvel.server.serveTransport: failed to read request: {}", error);
  }
}

void Connection::Send(std::string frame) { queue(std::move(frame), true); }

// Queues `frame` and writes what the socket takes, unless the frame waits behind frames that
// wait for the socket, or is a reply (`at_pass_end`) on the loop's thread: those go out
// together, at the end of the read pass that runs or else at the end of the loop's turn.
// Returns the write's failure.
base::Error Connection::queue(std::string frame, bool at_pass_end) {
  const bool on_loop = loop_.InLoopThread();
  if (on_loop && fd_ < 0) {
    // Nobody reads it any more (peerGone, CloseAll): dropped without a line in the log.
    bufferpool::Put(std::move(frame));
    return closedError();
  }
  out_bytes_.fetch_add(frame.size(), std::memory_order_relaxed);
  if (at_pass_end && on_loop && in_pass_) {
    // Only this thread touches the pass's replies: they need no lock until its end.
    pass_out_.push_back(std::move(frame));
    return {};
  }
  std::lock_guard lock(out_mutex_);
  // A write inside a pass goes behind the pass's replies sent before it.
  if (on_loop) takePassRepliesLocked();
  const bool was_empty = out_.empty();
  out_.push_back(std::move(frame));
  if (!was_empty && (at_pass_end || !flush_deferred_)) return {};
  if (at_pass_end && on_loop) {
    flush_deferred_ = true;
    flushAtTurnEnd();
    return {};
  }
  flush_deferred_ = false;
  return flushLocked();
}

// Moves the replies of the current read pass behind the queued frames, to go out with them.
void Connection::takePassRepliesLocked() {
  if (pass_out_.empty()) return;
  for (std::string& frame : pass_out_) out_.push_back(std::move(frame));
  pass_out_.clear();
  flush_deferred_ = true;
}

namespace {

// The connections of this loop thread whose replies wait for the end of the loop's turn.
std::vector<std::shared_ptr<Connection>>& turnEndFlushes() {
  thread_local std::vector<std::shared_ptr<Connection>> connections;
  return connections;
}

}  // namespace

// A task posted by the loop to itself runs once the events and timers of this turn are done,
// so every reply the turn finishes for this connection goes out in one write. Until then the
// connection counts as in flight for Close, as a read pass does.
void Connection::flushAtTurnEnd() {
  std::vector<std::shared_ptr<Connection>>& waiting = turnEndFlushes();
  owner_->passStarted();
  waiting.push_back(shared_from_this());
  if (waiting.size() > 1) return;
  loop_.Post([] {
    std::vector<std::shared_ptr<Connection>> due;
    due.swap(turnEndFlushes());
    for (const std::shared_ptr<Connection>& conn : due) conn->flushDeferred();
  });
}

// Ends a read pass or a wait for the end of the loop's turn: writes the replies held for it.
void Connection::flushDeferred() {
  {
    std::lock_guard lock(out_mutex_);
    takePassRepliesLocked();
    if (flush_deferred_) {
      flush_deferred_ = false;
      flushLocked();
    }
  }
  owner_->passEnded();
  maybeFinish();
}

// Writes what is queued, in one writev per up to kMaxIovecs frames, until the queue is empty or
// the socket is full; returns the failure of a write.
base::Error Connection::flushLocked() {
  base::Error failure;
  if (fd_ < 0 && !out_.empty()) {
    for (std::string& frame : out_) bufferpool::Put(std::move(frame));
    out_.clear();
    out_written_ = 0;
    out_bytes_.store(0, std::memory_order_relaxed);
    failure = closedError();
  }
  while (!out_.empty()) {
    iovec parts[kMaxIovecs];
    size_t count = std::min(out_.size(), kMaxIovecs);
    for (size_t i = 0; i < count; ++i) {
      size_t skip = i == 0 ? out_written_ : 0;
      parts[i].iov_base = out_[i].data() + skip;
      parts[i].iov_len = out_[i].size() - skip;
    }
    const ssize_t n = transmit(parts, count);
    if (n < 0 && errno == EINTR) continue;
    // The rest waits for EPOLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // A write that takes nothing would only be offered again: it fails as a closed pipe.
      failure = base::Error::Format("write tcp {}->{}: {}", local_, remote_,
                                    errorText(n < 0 ? errno : EPIPE));
      size_t dropped = 0;
      for (std::string& frame : out_) {
        logWriteFailure(failure);
        dropped += frame.size();
        bufferpool::Put(std::move(frame));
      }
      out_bytes_.fetch_sub(dropped - out_written_, std::memory_order_relaxed);
      out_.clear();
      out_written_ = 0;
      endAfterWriteFailure();
      break;
    }
    size_t written = static_cast<size_t>(n);
    metrics::OnBytesSent(written);
    out_bytes_.fetch_sub(written, std::memory_order_relaxed);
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
  setQueuedLocked();
  return failure;
}

// The peer takes no more bytes, so nothing more it sends is answered: the socket is shut and
// reading ends on the loop, whatever the transport. A session the peer ended fails its writes
// the same way.
void Connection::endAfterWriteFailure() {
  ::shutdown(fd_, SHUT_RDWR);
  loop_.Post([self = shared_from_this()] {
    if (!self->read_ended_.load()) self->endReading(ErrEOF);
    self->maybeFinish();
  });
}

// Tells the server whether replies are left after a flush, and resumes reading when the queue
// is back under its bound.
void Connection::setQueuedLocked() {
  if (out_.empty() == counted_unwritten_) {
    counted_unwritten_ = !out_.empty();
    if (counted_unwritten_) {
      owner_->repliesQueued();
    } else {
      owner_->repliesWritten();
    }
  }
  if (reply_throttled_ && out_bytes_.load(std::memory_order_relaxed) < max_queued_bytes_) {
    reply_throttled_ = false;
    loop_.Post([self = shared_from_this()] { self->readAll(); });
  }
}

void Connection::flushQueued() {
  {
    std::lock_guard lock(out_mutex_);
    if (out_.empty() || flush_deferred_) return;
    flushLocked();
  }
  maybeFinish();
}

void Connection::CallEnded() {
  const size_t before = calls_.fetch_sub(1);
  if (before <= max_calls_ && calls_throttled_.load() && calls_throttled_.exchange(false)) {
    loop_.Post([self = shared_from_this()] { self->readAll(); });
  }
  if (before == 1 && read_ended_.load()) {
    loop_.Post([self = shared_from_this()] { self->maybeFinish(); });
  }
}

// Once reading has ended, no call holds the connection and nothing is left to write, the
// connection leaves its loop and the live set.
void Connection::maybeFinish() {
  if (finished_ || !read_ended_.load() || calls_.load() != 0 || !pass_out_.empty()) return;
  {
    std::lock_guard lock(out_mutex_);
    if (!out_.empty()) return;
  }
  finished_ = true;
  if (fd_ >= 0) {
    if (tls_ != nullptr) tls_->Shutdown();
    loop_.Remove(fd_);
  }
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
  return queue(std::move(frame), false);
}

base::Error Connection::Close() {
  if (closed_.exchange(true)) {
    return base::Error::Format("close tcp {}->{}: {}", local_, remote_, kClosedText);
  }
  shutdownSocket();
  return {};
}

base::Error Connection::Dial(std::string_view network, std::string_view address) {
  return base::Error::Format("dial {} {}: already connected", network, address);
}

}  // namespace tarvel
