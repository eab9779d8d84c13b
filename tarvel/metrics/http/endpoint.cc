#include "tarvel/metrics/http/endpoint.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarvel/metrics/exposition.h"
#include "tarvel/runtime/event_loop.h"
#include "tarvel/util/errno_text.h"
#include "tarvel/util/local_ipv4.h"

namespace tarvel::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// Connections accepted per readiness of the listener, so that a burst of them does not keep the
// loop from its connections.
constexpr int kAcceptsPerEvent = 64;
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
// Requests of one connection answered per turn of the loop, so that a deep pipeline neither
// keeps the loop from the other connections nor takes more than one turn's work at a time.
constexpr int kRequestsPerTurn = 16;

// The body is owned, but the content type is a view and must point at text that outlives the
// answer, such as a literal.
struct Answer {
  int status;
  std::string_view content_type;
  std::string body;
  bool close = false;  // close the connection once written
  bool allow = false;  // name the methods served (405)
};

// A status added elsewhere needs its own case here, or it goes out with the phrase "Error".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

Answer plainText(int status, std::string body, bool close = false) {
  return {status, "text/plain; charset=utf-8", std::move(body), close};
}

// The answer of a health path whose check gave `result`.
Answer healthAnswer(const base::Error& result) {
  return result ? plainText(503, result.text() + "\n") : plainText(200, "ok\n");
}

// The answer to a head the reader refused.
Answer refusal(HeadState state) {
  // Each refusal closes the connection, as the bytes after a refused head cannot be relied on to
  // begin a new request.
  switch (state) {
    case HeadState::kUriTooLong:
      return plainText(414, "request line too long\n", true);
    case HeadState::kFieldsTooLarge:
      return plainText(431, "request header too large\n", true);
    case HeadState::kVersionNotKnown:
      return plainText(505, "HTTP/1.1 only\n", true);
    default:
      return plainText(400, "malformed request\n", true);
  }
}

// The bytes of `answer`; without its body for a HEAD request. An HTTP/1.0 client keeps its
// connection only when told so.
std::string serialize(const Answer& answer, bool head_only, bool http10) {
  // Content-Length counts the body even when head_only leaves it out: a HEAD of a healthy /healthz
  // says 3 for "ok\n" and ends after the blank line.
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", answer.status,
                  reasonPhrase(answer.status), answer.content_type, answer.body.size());
  if (answer.allow) out += "Allow: GET, HEAD\r\n";
  if (answer.close) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_only) out += answer.body;
  return out;
}

}  // namespace

struct Endpoint::State {
  // The listener's and the timer's watcher.
  struct FdWatcher : runtime::Watcher {
    explicit FdWatcher(std::function<void()> on_ready) : on_ready(std::move(on_ready)) {}
    void OnEvents(uint32_t) override { on_ready(); }
    std::function<void()> on_ready;
  };

  // One accepted connection. Touched on the loop's thread only.
  struct Connection : runtime::Watcher {
    // kReading: waiting for a request head, or for the loop's next turn with one buffered;
    // kChecking: waiting for a health check; kWriting: waiting for the peer to take the answer.
    enum class Phase { kReading, kChecking, kWriting };

    Connection(State& state, uint64_t id, int fd)
        : state(state), id(id), fd(fd), reader(state.options.head) {}
    ~Connection() override {
      if (fd >= 0) close(fd);
    }
    void OnEvents(uint32_t events) override { state.onConnection(*this, events); }

    State& state;
    const uint64_t id;
    int fd;
    // The kernel holds back what the peer has not taken of an answer instead of queueing it,
    // and reports the socket writable only once it has sent everything (TCP_NOTSENT_LOWAT).
    bool paced = false;
    uint32_t interest = kReadEvents;  // the epoll events asked for
    HeadReader reader;
    Phase phase = Phase::kReading;
    Clock::time_point since;     // when the connection began waiting in its phase
    Clock::time_point deadline;  // when that wait ends it
    bool head_only = false;      // the request being answered is a HEAD
    bool http10 = false;         // and is an HTTP/1.0 one
    bool keep_alive = true;      // of the request being answered
    std::string out;             // the answer being written
    size_t written = 0;
  };

  State(const Registry& registry, std::vector<HealthRoute> health, EndpointOptions options)
      : registry(registry), health(std::move(health)), options(options) {}
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    if (timer_fd >= 0) close(timer_fd);
  }

  // Loop thread. The helpers of serve return true when the connection may go on to its next
  // step at once, and false when it waits (for its peer or a health check) or was closed.
  void onListener();
  void onTimer();
  void onConnection(Connection& connection, uint32_t events);
  void serve(Connection& connection);
  bool readHead(Connection& connection);
  bool dispatch(Connection& connection);
  void setAnswer(Connection& connection, Answer answer);
  bool flush(Connection& connection);
  void waitFor(Connection& connection, Connection::Phase phase, uint32_t interest);
  void closeConnection(Connection& connection);
  // Answers the connections `ids` that asked for one health path with its check's `result`.
  void answerHealthChecks(const std::vector<uint64_t>& ids, const base::Error& result);
  // Takes every descriptor off the loop and closes the connections; their watchers stay
  // allocated until `connections` is cleared.
  void unregisterAll();

  // Health thread.
  void checkHealth();

  // Constant after Start.
  const Registry& registry;
  const std::vector<HealthRoute> health;
  const EndpointOptions options;
  int listen_fd = -1;
  int timer_fd = -1;
  std::unique_ptr<runtime::EventLoop> loop;
  FdWatcher listener_watcher{[this] { onListener(); }};
  FdWatcher timer_watcher{[this] { onTimer(); }};
  std::thread health_thread;

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  // Counts up and is not reused when a connection closes, so an old id cannot match a newer
  // connection.
  uint64_t next_id = 0;
  bool accept_paused = false;  // out of descriptors: accepting again at the next tick

  std::mutex mutex;
  std::condition_variable health_wanted;
  // GUARDED_BY(mutex): per route of `health`, the connections waiting for its check; a
  // connection waits in one at most.
  std::vector<std::vector<uint64_t>> health_waiting;
  bool stopping = false;  // GUARDED_BY(mutex)
};

void Endpoint::State::onListener() {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Level-triggered, the listener would wake the loop at once again.
        loop->Modify(listen_fd, 0, &listener_watcher);
        accept_paused = true;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (connections.size() >= options.max_connections) {
      // A connection waiting for its peer, to send a head or to take an answer, holds nothing
      // the endpoint owes it; one whose health check is under way is kept.
      Connection* oldest = nullptr;
      for (auto& [id, held] : connections) {
        if (held->phase != Connection::Phase::kChecking &&
            (oldest == nullptr || held->since < oldest->since)) {
          oldest = held.get();
        }
      }
      if (oldest == nullptr) {
        close(fd);
        continue;
      }
      closeConnection(*oldest);
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>(*this, next_id++, fd);
    connection->paced = setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &on, sizeof on) == 0;
    connection->since = Clock::now();
    connection->deadline = connection->since + options.head_limit;
    if (loop->Add(fd, kReadEvents, connection.get())) continue;  // closed by its destructor
    connections.emplace(connection->id, std::move(connection));
  }
}

void Endpoint::State::onTimer() {
  // The count itself is unused, but reading it clears the timer's readiness, which would otherwise
  // wake the loop again at once.
  uint64_t expirations = 0;
  (void)!read(timer_fd, &expirations, sizeof expirations);
  if (accept_paused) {
    accept_paused = false;
    loop->Modify(listen_fd, EPOLLIN, &listener_watcher);
  }
  const Clock::time_point now = Clock::now();
  // Collected first, because closeConnection takes entries out of the map that this loop walks.
  std::vector<Connection*> late;
  for (auto& [id, connection] : connections) {
    if (connection->phase != Connection::Phase::kChecking && connection->deadline <= now) {
      late.push_back(connection.get());
    }
  }
  for (Connection* connection : late) {
    // An idle connection that has sent nothing of a new head is closed without a word, and so is
    // one stuck in writing, where a 408 would land in the middle of another answer.
    if (connection->phase == Connection::Phase::kReading && connection->reader.Started()) {
      // One try to say why; a client that does not read it loses nothing by it.
      const std::string out =
          serialize(plainText(408, "request head not received in time\n", true), false, false);
      (void)!send(connection->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    closeConnection(*connection);
  }
}

void Endpoint::State::onConnection(Connection& connection, uint32_t events) {
  if (connection.fd < 0) return;  // closed earlier in this batch of events
  if ((events & EPOLLERR) != 0) return closeConnection(connection);
  switch (connection.phase) {
    case Connection::Phase::kReading:
      // EPOLLOUT: the turn a connection with a buffered request yielded for.
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLOUT)) != 0) serve(connection);
      return;
    case Connection::Phase::kWriting:
      if ((events & EPOLLHUP) != 0) return closeConnection(connection);
      if ((events & EPOLLOUT) != 0 && flush(connection)) serve(connection);
      return;
    case Connection::Phase::kChecking:
      if ((events & EPOLLHUP) != 0) closeConnection(connection);
      return;
  }
}

void Endpoint::State::serve(Connection& connection) {
  for (int served = 0; served < kRequestsPerTurn; ++served) {
    if (!readHead(connection) || !dispatch(connection) || !flush(connection)) return;
  }
  // The peer pipelines more than a turn's share: the rest, buffered in the reader or still in
  // the socket, waits for the loop's next turn, which a writable socket reports at once.
  waitFor(connection, Connection::Phase::kReading, kReadEvents | EPOLLOUT);
}

bool Endpoint::State::readHead(Connection& connection) {
  char buffer[4096];
  while (connection.reader.State() == HeadState::kIncomplete) {
    const size_t room = std::min(connection.reader.Room(), sizeof buffer);
    const ssize_t n = read(connection.fd, buffer, room);
    if (n > 0) {
      connection.reader.Add(std::string_view(buffer, n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(connection, Connection::Phase::kReading, kReadEvents);
      return false;
    }
    closeConnection(connection);  // the peer closed before a whole head came, or failed
    return false;
  }
  return true;
}

bool Endpoint::State::dispatch(Connection& connection) {
  const HeadState state = connection.reader.State();
  if (state != HeadState::kComplete) {
    setAnswer(connection, refusal(state));
    return true;
  }
  const RequestHead& head = connection.reader.Head();
  connection.keep_alive = head.keep_alive;
  connection.head_only = head.method == "HEAD";
  connection.http10 = head.http10;
  if (head.has_body) {
    setAnswer(connection, plainText(413, "requests take no body\n", true));
    return true;
  }
  if (head.method != "GET" && head.method != "HEAD") {
    Answer refused = plainText(405, "method not allowed\n");
    refused.allow = true;
    setAnswer(connection, std::move(refused));
    return true;
  }
  const std::string_view path = head.target.substr(0, head.target.find('?'));
  if (path == "/metrics") {
    setAnswer(connection, {200, kExpositionContentType, registry.Expose()});
    return true;
  }
  const auto route = std::find_if(health.begin(), health.end(),
                                  [&](const HealthRoute& r) { return r.path == path; });
  if (route == health.end()) {
    setAnswer(connection, plainText(404, "not found\n"));
    return true;
  }
  if (route->quick) {
    setAnswer(connection, healthAnswer(route->check()));
    return true;
  }

  // Events are not wanted meanwhile, only hang-ups, which epoll reports anyway.
  waitFor(connection, Connection::Phase::kChecking, 0);
  {
    std::lock_guard lock(mutex);
    health_waiting[route - health.begin()].push_back(connection.id);
  }
  health_wanted.notify_one();
  return false;
}

void Endpoint::State::setAnswer(Connection& connection, Answer answer) {
  connection.keep_alive = connection.keep_alive && !answer.close;
  answer.close = !connection.keep_alive;
  connection.out = serialize(answer, connection.head_only, connection.http10);
  connection.written = 0;
  connection.phase = Connection::Phase::kWriting;
  connection.since = Clock::now();
  connection.deadline = connection.since + options.write_limit;
}

bool Endpoint::State::flush(Connection& connection) {
  while (connection.written < connection.out.size()) {
    const ssize_t n = send(connection.fd, connection.out.data() + connection.written,
                           connection.out.size() - connection.written, MSG_NOSIGNAL);
    if (n > 0) {
      connection.written += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(connection, Connection::Phase::kWriting, EPOLLOUT);
      return false;
    }
    closeConnection(connection);
    return false;
  }
  // The next request waits until the kernel has sent all of this answer, so that a peer that
  // does not read gets one answer, not as many as the socket buffers hold.
  int unsent = 0;
  if (connection.paced && ioctl(connection.fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0) {
    waitFor(connection, Connection::Phase::kWriting, EPOLLOUT);
    return false;
  }
  if (!connection.keep_alive) {
    closeConnection(connection);
    return false;
  }
  connection.out = std::string();
  connection.phase = Connection::Phase::kReading;
  connection.since = Clock::now();
  connection.deadline = connection.since + options.head_limit;
  connection.head_only = false;
  connection.http10 = false;
  connection.reader.Next();
  return true;
}

void Endpoint::State::waitFor(Connection& connection, Connection::Phase phase, uint32_t interest) {
  connection.phase = phase;
  if (connection.interest == interest) return;
  connection.interest = interest;
  loop->Modify(connection.fd, interest, &connection);
}

// The connection must still be in the map, so this runs once per connection. The loop lets go of
// the descriptor before it is closed, as its number may be given out again at once. The object
// itself outlives the call, so callers may still hold the reference while they return.
void Endpoint::State::closeConnection(Connection& connection) {
  loop->Remove(connection.fd);
  close(connection.fd);
  connection.fd = -1;
  auto held = connections.extract(connection.id);
  // Events of this batch may still name the watcher: it is released after them.
  loop->Post([released = std::move(held.mapped())] {});
}

void Endpoint::State::answerHealthChecks(const std::vector<uint64_t>& ids,
                                         const base::Error& result) {
  for (uint64_t id : ids) {
    auto found = connections.find(id);
    if (found == connections.end()) continue;  // closed meanwhile
    Connection& connection = *found->second;
    setAnswer(connection, healthAnswer(result));
    if (flush(connection)) serve(connection);
  }
}

// Closes the descriptors in place rather than through closeConnection, which would change the map
// during the walk.
void Endpoint::State::unregisterAll() {
  loop->Remove(listen_fd);
  loop->Remove(timer_fd);
  for (auto& [id, connection] : connections) {
    loop->Remove(connection->fd);
    close(connection->fd);
    connection->fd = -1;
  }
}

void Endpoint::State::checkHealth() {
  std::unique_lock lock(mutex);
  while (true) {
    const auto wanted = [&] {
      return std::find_if(health_waiting.begin(), health_waiting.end(),
                          [](const auto& waiting) { return !waiting.empty(); });
    };
    health_wanted.wait(lock, [&] { return stopping || wanted() != health_waiting.end(); });
    if (stopping) return;
    const size_t route = wanted() - health_waiting.begin();
    std::vector<uint64_t> batch;
    batch.swap(health_waiting[route]);
    lock.unlock();
    base::Error result = health[route].check();
    loop->Post([this, batch = std::move(batch), result = std::move(result)] {
      answerHealthChecks(batch, result);
    });
    lock.lock();
  }
}

// Splits at the last colon, so "[::1]:9090" gives the host "[::1]" with its brackets. An empty
// host is accepted: ":9090" gives "" and 9090. The outputs are written on success only.
base::Error SplitHostPort(std::string_view address, std::string* host, int* port) {
  const size_t colon = address.rfind(':');
  const auto invalid = [&] {
    return base::Error::Format("invalid address \"{}\": want host:port", address);
  };
  if (colon == std::string_view::npos) return invalid();
  const std::string_view digits = address.substr(colon + 1);
  int value = -1;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Comparing parsed.ptr with the end rejects trailing characters, as in "80x"; the range test
  // rejects "-1" and "65536".
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() ||
      value < 0 || value > 65535) {
    return invalid();
  }
  *host = std::string(address.substr(0, colon));
  *port = value;
  return {};
}

namespace {

// A non-blocking socket listening on `host` at `port` (0: a free one), and the port it got.
base::Result<std::pair<int, int>> listenOn(const std::string& host, int port) {
  // getaddrinfo wants an IPv6 address without its brackets, so "[::1]" is looked up as "::1".
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int failed = getaddrinfo(name.c_str(), service.c_str(), &hints, &found)) {
    return base::Error::Format("cannot listen on {}:{}: {}", host, port, gai_strerror(failed));
  }
  // Holds the errno of the latest failed attempt. The addresses are tried in turn and the first
  // that can be bound and listened on wins, so an earlier failure goes unreported then.
  int error = 0;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second listener share the port instead of
    // failing to bind.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // getsockname tells the port the system chose when `port` is 0. On failure errno is saved
    // before close, which may overwrite it.
    if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      error = errno;
      close(fd);
      continue;
    }
    freeaddrinfo(found);
    const int bound_port = bound.ss_family == AF_INET6
                               ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    return std::pair{fd, bound_port};
  }
  freeaddrinfo(found);
  return base::Error::Format("cannot listen on {}:{}: {}", host, port, util::ErrnoText(error));
}

}  // namespace

base::Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view address,
                                                        const Registry& registry,
                                                        HealthCheck health,
                                                        EndpointOptions options) {
  return Start(address, registry, {HealthRoute{"/healthz", std::move(health)}}, options);
}

base::Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view address,
                                                        const Registry& registry,
                                                        std::vector<HealthRoute> health,
                                                        EndpointOptions options) {
  std::string host;
  int port = 0;
  if (base::Error err = SplitHostPort(address, &host, &port)) return err;
  if (host.empty()) host = util::GetLocalIPv4();
  if (host.empty()) return base::Error::New("no non-loopback IPv4 address to listen on");

  auto state = std::make_unique<State>(registry, std::move(health), options);
  state->health_waiting.resize(state->health.size());
  auto listening = listenOn(host, port);
  if (!listening.ok()) return listening.error;
  state->listen_fd = listening.value.first;
  const int bound_port = listening.value.second;

  // The sweep of late connections: a few times per limit, so none lives much past it.
  const auto tick = std::clamp(std::min(options.head_limit, options.write_limit) / 8,
                               std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  state->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const timespec period{tick.count() / 1000, (tick.count() % 1000) * 1000000};
  const itimerspec every{period, period};
  if (state->timer_fd < 0 || timerfd_settime(state->timer_fd, 0, &every, nullptr) != 0) {
    return base::Error::Format("metrics endpoint: timer: {}", util::ErrnoText(errno));
  }
  auto loop = runtime::EventLoop::Start("metrics-http");
  if (!loop.ok()) return loop.error;
  state->loop = std::move(loop.value);
  if (base::Error err = state->loop->Add(state->timer_fd, EPOLLIN, &state->timer_watcher)) {
    return err;
  }
  if (base::Error err = state->loop->Add(state->listen_fd, EPOLLIN, &state->listener_watcher)) {
    return err;
  }
  State* checking = state.get();
  state->health_thread = std::thread([checking] { checking->checkHealth(); });
  return std::unique_ptr<Endpoint>(
      new Endpoint(std::move(state), fmt::format("{}:{}", host, bound_port)));
}

Endpoint::Endpoint(std::unique_ptr<State> state, std::string addr)
    : state_(std::move(state)), addr_(std::move(addr)) {}

Endpoint::~Endpoint() { Stop(); }

// A joined health thread marks the endpoint as stopped, so a repeated call, such as the
// destructor's, returns at once. It waits for a check in progress and must not be called from the
// health check, which would be joining its own thread.
void Endpoint::Stop() {
  if (!state_->health_thread.joinable()) return;
  {
    // Set under the mutex, so the health thread cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->health_wanted.notify_one();
  // Joined before the loop goes away, because checkHealth posts to the loop.
  state_->health_thread.join();
  // Once nothing is registered, no event reaches a watcher, and the loop can stop.
  std::promise<void> unregistered;
  // Done on the loop's thread, which owns the connections. The task refers to locals of this
  // function, so the wait below has to stay.
  state_->loop->Post([&] {
    state_->unregisterAll();
    unregistered.set_value();
  });
  unregistered.get_future().wait();
  state_->loop.reset();
  // Freed after the loop, whose last batch of events may still name these watchers.
  state_->connections.clear();
}

}  // namespace tarvel::metrics
