#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "tarvel/transport.h"

namespace tarvel::socket {

// The text every operation on a closed object gives, as the server's read loop recognises it.
inline constexpr std::string_view kClosedText = "use of closed network connection";

// A TCP connection over a blocking stream socket.
//
// Thread-safety: as Transporter says. One thread reads; Write takes a lock for the whole frame,
// so concurrent writes go out one after the other. Close shuts the connection down at once,
// which wakes a blocked Read; the descriptor itself is released by the destructor, so that no
// other thread can ever find its number reused under it.
class Socket : public Transporter {
 public:
  // A socket without a connection; Dial makes one.
  Socket() = default;
  // Takes ownership of the connected descriptor `fd`.
  explicit Socket(int fd);
  ~Socket() override;

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  base::Result<size_t> Read(std::span<char> buffer) override;
  base::Error Write(std::string_view data) override;
  base::Error Close() override;
  base::Error Dial(std::string_view network, std::string_view address) override;
  base::Error DialTimeout(std::string_view network, std::string_view address,
                          std::chrono::milliseconds timeout) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int ReleaseFd() override;

 private:
  base::Error opError(std::string_view op, int error) const;
  // Dial, until `deadline` unless it is null.
  base::Error dial(std::string_view network, std::string_view address,
                   const std::chrono::steady_clock::time_point* deadline);

  // Set by the constructor or by Dial, before the socket is shared.
  int fd_ = -1;
  std::string local_;
  std::string remote_;

  std::atomic<bool> closed_{false};
  std::mutex write_mutex_;  // held for the whole of one Write
};

}  // namespace tarvel::socket
