#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "tarvel/transport.h"

namespace tarvel::socket {

// A TCP listener over a blocking stream socket. The listening socket reuses its address
// quickly and asks for the system's maximum backlog; every accepted connection has TCP
// keep-alive with a 15 s period and Nagle's algorithm off.
//
// Thread-safety: as ServerTransporter says. Close shuts the listener down at once, which wakes
// a blocked Accept; the descriptor is released by the destructor.
class ServerSocket : public ServerTransporter {
 public:
  ServerSocket() = default;
  ~ServerSocket() override;

  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  Accepted Accept() override;
  base::Error Close() override;
  base::Error Listen(std::string_view network, std::string_view address) override;
  std::string Addr() const override;

 private:
  // Set by Listen, before Accept or Close may be called from other threads.
  int fd_ = -1;
  std::string addr_;

  std::atomic<bool> closed_{false};
};

// Whether accept's `error` (an errno value) may pass by itself, so the accept loop retries:
// running out of descriptors, interruptions, timeouts, a pending connection reset or aborted
// by its peer, and the network errors Linux passes on from the pending connection.
bool IsTemporaryAcceptError(int error);

// The listen backlog: /proc/sys/net/core/somaxconn, or 128 when it cannot be read.
int ListenBacklog();

}  // namespace tarvel::socket
