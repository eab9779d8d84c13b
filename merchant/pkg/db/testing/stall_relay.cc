#include "merchant/pkg/db/testing/stall_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace db::testing {
namespace {

// Bytes read ahead from one side while the other does not take them.
constexpr size_t kBufferCap = 1 << 20;

base::Error systemError(const char* what) {
  return base::Error::Format("stall relay: {}: {}", what, std::strerror(errno));
}

}  // namespace

// One relayed connection. Loop thread only.
struct StallRelay::Pair {
  int client = -1;
  int server = -1;
  std::string to_server;
  std::string to_client;
  // Where the client's stream stands: the header bytes of the packet begun, then the payload
  // bytes still to come.
  uint8_t header[4] = {};
  size_t header_have = 0;
  size_t payload_left = 0;
  bool awaiting_command = false;  // the next payload byte is the command of a packet of seq 0

  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

base::Result<std::unique_ptr<StallRelay>> StallRelay::Start(const std::string& host,
                                                            uint16_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return systemError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error err = systemError("listen");
    ::close(listener);
    return err;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    base::Error err = systemError("eventfd");
    ::close(listener);
    return err;
  }
  return std::unique_ptr<StallRelay>(
      new StallRelay(listener, wake, ntohs(addr.sin_port), host, port));
}

StallRelay::StallRelay(int listener, int wake, uint16_t port, std::string host,
                       uint16_t target_port)
    : listener_(listener),
      wake_(wake),
      port_(port),
      target_host_(std::move(host)),
      target_port_(target_port),
      thread_([this] { run(); }) {}

StallRelay::~StallRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  ::close(listener_);
  ::close(wake_);
}

void StallRelay::wake() const {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof(one));
}

void StallRelay::HoldAnswer(int command, size_t bytes) {
  std::lock_guard lock(mutex_);
  armed_ = true;
  armed_command_ = command;
  armed_bytes_ = bytes;
}

bool StallRelay::Holding() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void StallRelay::Forward(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    hold_budget_ += bytes;
    held_ = false;
  }
  wake();
}

void StallRelay::Release() {
  {
    std::lock_guard lock(mutex_);
    armed_ = false;
    holding_ = false;
    held_ = false;
  }
  wake();
}

int StallRelay::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int StallRelay::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

uint64_t StallRelay::ServerBytes() const {
  std::lock_guard lock(mutex_);
  return server_bytes_;
}

void StallRelay::run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  Pair* holder = nullptr;  // the pair whose answer is held, while holding_

  // Reads what `fd` has into `into`; false when the side has closed or failed.
  auto readInto = [](int fd, std::string& into) {
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    into.append(chunk, static_cast<size_t>(got));
    return true;
  };
  // Writes up to `limit` bytes of `from` to `fd`; false when the side failed.
  auto writeFrom = [](int fd, std::string& from, size_t limit) {
    const size_t count = std::min(from.size(), limit);
    if (count == 0) return true;
    const ssize_t put = ::send(fd, from.data(), count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0) return errno == EAGAIN || errno == EINTR;
    from.erase(0, static_cast<size_t>(put));
    return true;
  };
  // Follows the client's packets over `bytes` just read and arms the hold on its command.
  auto watchCommands = [&](Pair& pair, std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      if (pair.payload_left == 0) {
        pair.header[pair.header_have++] = static_cast<uint8_t>(bytes[i++]);
        if (pair.header_have == 4) {
          pair.header_have = 0;
          pair.payload_left = pair.header[0] | (pair.header[1] << 8) | (pair.header[2] << 16);
          pair.awaiting_command = pair.header[3] == 0 && pair.payload_left > 0;
        }
        continue;
      }
      if (pair.awaiting_command) {
        pair.awaiting_command = false;
        const int command = static_cast<uint8_t>(bytes[i]);
        std::lock_guard lock(mutex_);
        if (armed_ && !holding_ && armed_command_ == command) {
          armed_ = false;
          holding_ = true;
          hold_budget_ = armed_bytes_;
          holder = &pair;
        }
      }
      const size_t skip = std::min(pair.payload_left, bytes.size() - i);
      pair.payload_left -= skip;
      i += skip;
    }
  };

  for (;;) {
    bool hold_active;
    size_t budget;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      if (!holding_) holder = nullptr;
      hold_active = holder != nullptr;
      budget = hold_budget_;
      connections_ = static_cast<int>(pairs.size());
    }
    std::vector<pollfd> fds;
    fds.push_back({listener_, POLLIN, 0});
    fds.push_back({wake_, POLLIN, 0});
    for (const auto& pair : pairs) {
      const bool held = hold_active && holder == pair.get();
      const size_t may_send =
          held ? std::min(budget, pair->to_client.size()) : pair->to_client.size();
      short client_events = pair->to_server.size() < kBufferCap ? POLLIN : 0;
      if (may_send > 0) client_events |= POLLOUT;
      short server_events = pair->to_client.size() < kBufferCap ? POLLIN : 0;
      if (!pair->to_server.empty()) server_events |= POLLOUT;
      fds.push_back({pair->client, client_events, 0});
      fds.push_back({pair->server, server_events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;

    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wake_, &count, sizeof(count));
    }
    std::vector<Pair*> closed;
    for (size_t k = 0; k < pairs.size(); ++k) {
      Pair& pair = *pairs[k];
      const pollfd& client = fds[2 + 2 * k];
      const pollfd& server = fds[3 + 2 * k];
      bool open = true;
      if (client.revents & (POLLIN | POLLERR | POLLHUP)) {
        const size_t before = pair.to_server.size();
        open = readInto(pair.client, pair.to_server);
        watchCommands(pair, std::string_view(pair.to_server).substr(before));
      }
      if (open && (server.revents & (POLLIN | POLLERR | POLLHUP))) {
        const size_t before = pair.to_client.size();
        open = readInto(pair.server, pair.to_client);
        std::lock_guard lock(mutex_);
        server_bytes_ += pair.to_client.size() - before;
      }
      if (open && (server.revents & POLLOUT))
        open = writeFrom(pair.server, pair.to_server, SIZE_MAX);
      if (open && (client.revents & POLLOUT)) {
        std::lock_guard lock(mutex_);
        const bool held = holding_ && holder == &pair;
        const size_t before = pair.to_client.size();
        open = writeFrom(pair.client, pair.to_client, held ? hold_budget_ : SIZE_MAX);
        if (held) {
          hold_budget_ -= before - pair.to_client.size();
          held_ = hold_budget_ == 0;
        }
      }
      if (!open) closed.push_back(&pair);
    }
    // A hold whose budget is already spent (zero bytes) holds from the start.
    {
      std::lock_guard lock(mutex_);
      if (holding_ && holder != nullptr && hold_budget_ == 0) held_ = true;
    }
    for (Pair* gone : closed) {
      // What one side said before it closed still reaches the other (an error packet, say),
      // unless it is held.
      if (gone != holder) (void)writeFrom(gone->client, gone->to_client, SIZE_MAX);
      (void)writeFrom(gone->server, gone->to_server, SIZE_MAX);
      if (gone == holder) holder = nullptr;
      std::erase_if(pairs, [gone](const auto& pair) { return pair.get() == gone; });
    }

    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      auto pair = std::make_unique<Pair>();
      pair->client = client;
      pair->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(target_port_);
      ::inet_pton(AF_INET, target_host_.c_str(), &target.sin_addr);
      if (pair->server < 0 ||
          ::connect(pair->server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        continue;  // the client sees its connection closed
      }
      const int one = 1;
      ::setsockopt(pair->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ::setsockopt(pair->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
        if (armed_ && !holding_ && armed_command_ == kGreeting) {
          armed_ = false;
          holding_ = true;
          hold_budget_ = armed_bytes_;
          holder = pair.get();
        }
      }
      pairs.push_back(std::move(pair));
    }
  }
  std::lock_guard lock(mutex_);
  connections_ = 0;
}

}  // namespace db::testing
