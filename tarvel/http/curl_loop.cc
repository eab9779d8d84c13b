#include "tarvel/http/curl_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/http_exchange.h"
#include "tarvel/runtime/completion.h"

namespace tarvel::http {
namespace {

// At most this many idle easy handles are kept per loop; connections live in the multi
// handle's cache, not in these.
constexpr size_t kMaxIdleHandles = 16;

uint32_t epollEvents(int what) {
  uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  return events;
}

int curlEvents(uint32_t events) {
  int what = 0;
  // A hang-up is read as such: curl learns of the closed connection from the read.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) what |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) what |= CURL_CSELECT_OUT;
  if (events & EPOLLERR) what |= CURL_CSELECT_ERR;
  return what;
}

}  // namespace

struct CurlLoop::Transfer {
  Transfer(CURL* easy, base::HttpRequest request, const base::HttpClientOptions& options,
           Done done)
      : easy(easy), exchange(easy, std::move(request), options), done(std::move(done)) {}
  CURL* const easy;
  base::HttpExchange exchange;
  Done done;
};

// The loop's watcher of one of curl's sockets.
class CurlLoop::SocketWatch : public runtime::Watcher {
 public:
  SocketWatch(CurlLoop* owner, curl_socket_t fd) : owner_(owner), fd_(fd) {}

  // An idle connection that shows an event (the peer closed it, or sent what it should not)
  // leaves the loop's set: curl finds out at its next use.
  void OnEvents(uint32_t events) override {
    if (!wanted) {
      (void)owner_->loop_.Remove(fd_, this);
      registered = 0;
      return;
    }
    owner_->act(fd_, curlEvents(events));
  }

  bool wanted = true;       // curl watches the socket
  uint32_t registered = 0;  // the events the loop's set holds for it; 0: not in the set

 private:
  CurlLoop* const owner_;
  const curl_socket_t fd_;
};

class CurlLoop::TimerWatch : public runtime::Timer {
 public:
  explicit TimerWatch(CurlLoop* owner) : owner_(owner) {}
  void OnTimer() override { owner_->act(CURL_SOCKET_TIMEOUT, 0); }

 private:
  CurlLoop* const owner_;
};

base::Result<CurlLoop*> CurlLoop::ForThisLoop() {
  thread_local std::unique_ptr<CurlLoop> mine;
  if (mine) return mine.get();
  runtime::EventLoop* loop = runtime::EventLoop::Current();
  if (loop == nullptr) return base::Error::New("tarvel.http: not on an event loop's thread");
  base::InitCurlOnce();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return base::Error::New("tarvel.http: cannot create a curl multi handle");
  mine.reset(new CurlLoop(*loop, multi));
  return mine.get();
}

CurlLoop::CurlLoop(runtime::EventLoop& loop, CURLM* multi)
    : loop_(loop), multi_(multi), timer_(std::make_unique<TimerWatch>(this)) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocketChange);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimerChange);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlLoop::~CurlLoop() {
  // Exchanges still under way are dropped: the loop is ending, nothing could resume their
  // callers any more.
  for (auto& [easy, transfer] : running_) curl_multi_remove_handle(multi_, easy);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  if (timer_->Armed()) loop_.Disarm(timer_.get());
  // Closes the cached connections, through closeSocket.
  curl_multi_cleanup(multi_);
  for (auto& [fd, watch] : sockets_) {
    if (watch->registered != 0) (void)loop_.Remove(fd, watch.get());
  }
  for (auto& [easy, transfer] : running_) {
    transfer.reset();
    curl_easy_cleanup(easy);
  }
  for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
}

CURL* CurlLoop::takeHandle() {
  if (idle_handles_.empty()) return curl_easy_init();
  CURL* easy = idle_handles_.back();
  idle_handles_.pop_back();
  return easy;
}

void CurlLoop::giveHandle(CURL* easy) {
  if (idle_handles_.size() < kMaxIdleHandles) {
    idle_handles_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

void CurlLoop::Start(base::HttpRequest request, const base::HttpClientOptions& options,
                     Done done) {
  (void)start(std::move(request), options, std::move(done));
}

CURL* CurlLoop::start(base::HttpRequest request, const base::HttpClientOptions& options,
                      Done done) {
  CURL* easy = takeHandle();
  if (easy == nullptr) {
    loop_.Post([done = std::move(done)] {
      done(base::Error::New("http: cannot create a transfer handle"));
    });
    return nullptr;
  }
  auto transfer = std::make_unique<Transfer>(easy, std::move(request), options, std::move(done));
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  const CURLMcode added = curl_multi_add_handle(multi_, easy);
  if (added != CURLM_OK) {
    loop_.Post([done = std::move(transfer->done), added] {
      done(base::Error::Format("http: cannot start a transfer: {}", curl_multi_strerror(added)));
    });
    transfer.reset();
    curl_easy_cleanup(easy);
    return nullptr;
  }
  running_.emplace(easy, std::move(transfer));
  return easy;
}

runtime::Async<HttpOutcome> CurlLoop::Do(base::HttpRequest request,
                                         base::HttpClientOptions options) {
  auto done = std::make_shared<runtime::Completion<HttpOutcome>>();
  CURL* easy =
      start(std::move(request), options, [done](HttpOutcome outcome) { done->Complete(outcome); });
  base::Result<HttpOutcome> outcome = co_await done->Wait();
  if (!outcome.ok()) {
    // Given up at the deadline (or the call's cancellation): the exchange ends now, rather
    // than holding its connection until curl's own time limit.
    if (easy != nullptr) abandon(easy);
    co_return outcome.error;
  }
  co_return std::move(outcome.value);
}

void CurlLoop::abandon(CURL* easy) {
  auto it = running_.find(easy);
  if (it == running_.end()) return;
  curl_multi_remove_handle(multi_, easy);
  running_.erase(it);
  curl_easy_cleanup(easy);
}

runtime::Async<HttpOutcome> CurlLoop::Do(base::HttpRequest request) {
  return Do(std::move(request), base::HttpClientOptions());
}

int CurlLoop::onSocketChange(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
  auto* self = static_cast<CurlLoop*>(self_ptr);
  auto it = self->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->sockets_.end()) return 0;
    if (self->connection_sockets_.contains(fd)) {
      it->second->wanted = false;
    } else {
      self->forget(fd);
    }
    return 0;
  }
  const uint32_t events = epollEvents(what);
  if (it == self->sockets_.end()) {
    it = self->sockets_.emplace(fd, std::make_unique<SocketWatch>(self, fd)).first;
  }
  SocketWatch& watch = *it->second;
  watch.wanted = true;
  // Only a connection socket's registration is known to hold: any other descriptor may have
  // been closed and opened again under the same number.
  if (watch.registered == events && self->connection_sockets_.contains(fd)) return 0;
  base::Error failed = watch.registered == 0 ? self->loop_.Add(fd, events, &watch)
                                             : self->loop_.Rearm(fd, events, &watch);
  if (failed) {
    self->forget(fd);
    return -1;
  }
  watch.registered = events;
  return 0;
}

curl_socket_t CurlLoop::openSocket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<CurlLoop*>(self_ptr);
  const curl_socket_t fd =
      socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  // A watch left under this number belonged to a descriptor closed behind curl's back.
  self->forget(fd);
  self->connection_sockets_.insert(fd);
  return fd;
}

int CurlLoop::closeSocket(void* self_ptr, curl_socket_t fd) {
  auto* self = static_cast<CurlLoop*>(self_ptr);
  self->forget(fd);
  self->connection_sockets_.erase(fd);
  return close(fd);
}

void CurlLoop::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  if (it->second->registered != 0) (void)loop_.Remove(fd, it->second.get());
  sockets_.erase(it);
}

int CurlLoop::onTimerChange(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlLoop*>(self_ptr);
  if (timeout_ms < 0) {
    if (self->timer_->Armed()) self->loop_.Disarm(self->timer_.get());
  } else {
    self->loop_.Arm(self->timer_.get(),
                    runtime::Timer::Clock::now() + std::chrono::milliseconds(timeout_ms));
  }
  return 0;
}

void CurlLoop::act(curl_socket_t fd, int events) {
  int still_running = 0;
  curl_multi_socket_action(multi_, fd, events, &still_running);
  finishDone();
}

void CurlLoop::finishDone() {
  std::vector<std::pair<std::unique_ptr<Transfer>, CURLcode>> finished;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(multi_, easy);
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    finished.emplace_back(std::move(it->second), code);
    running_.erase(it);
  }
  // Callers are told once curl is no longer inside a call, so that they may start more.
  for (auto& [transfer, code] : finished) {
    HttpOutcome outcome = transfer->exchange.Finish(code);
    Done done = std::move(transfer->done);
    CURL* easy = transfer->easy;
    transfer.reset();
    // A failed transfer may leave its handle in any state; the next one starts afresh.
    if (outcome.ok()) {
      giveHandle(easy);
    } else {
      curl_easy_cleanup(easy);
    }
    done(std::move(outcome));
  }
}

}  // namespace tarvel::http
