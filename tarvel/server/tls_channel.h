#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarvel/tls/stream.h"

namespace tarvel {

// The TLS session of one accepted connection, as the connection's socket reads and writes see
// it: the handshake runs on the connection's loop before any call, then Receive (loop thread)
// and Send (any thread) behave like recv and send on the decrypted stream.
//
// A client certificate is checked in the handshake against `allowed` (CN or a DNS name) when
// that list is not empty; a refusal reads "certificate verify failed: client <names> is not
// allowed".
//
// Thread-safety: every member but SocketDrained takes the session's lock, so reads and writes
// of different threads are serialised.
class TlsChannel {
 public:
  // A server session on `fd` (not owned) from `context`; `allowed` must outlive the channel.
  static base::Result<std::unique_ptr<TlsChannel>> New(const tls::ContextPtr& context, int fd,
                                                       const std::vector<std::string>& allowed);

  tls::IoStatus Handshake();
  // Like recv: bytes read, 0 once the peer has ended the session, or -1 with errno EAGAIN (the
  // socket must become readable or writable first) or EPROTO (Error says why).
  ssize_t Receive(char* buffer, size_t size, bool peek);
  // Like sendmsg: bytes of `parts` taken, or -1 with errno EAGAIN, EPIPE (the peer has ended
  // the session) or EPROTO; never 0. Small parts are joined into records of up to 16 KiB. After
  // EAGAIN the same bytes must be offered again (more may follow them).
  ssize_t Send(const iovec* parts, size_t count);
  // Decrypted bytes ready to read / whether any bytes (decrypted or not) wait in the session.
  size_t Pending() const;
  bool HasBuffered() const;
  // tls::Stream::SocketDrained as of the last Receive; on the loop thread, like Receive, and
  // without the session's lock.
  bool SocketDrained() const { return drained_; }
  // Sends close_notify once (not after a failure).
  void Shutdown();

  base::Error Error() const;
  tls::PeerIdentity Peer() const;

 private:
  TlsChannel(std::unique_ptr<tls::Stream> stream, const std::vector<std::string>& allowed)
      : stream_(std::move(stream)), allowed_(allowed) {}
  static int verifyAllowed(int ok, X509_STORE_CTX* store);
  ssize_t result(const tls::IoResult& io, bool writing);

  mutable std::mutex mutex_;
  const std::unique_ptr<tls::Stream> stream_;  // GUARDED_BY(mutex_)
  const std::vector<std::string>& allowed_;
  std::string refused_;   // the names of a certificate refused by the list, set in the handshake
  bool drained_ = false;  // set by Receive, read by SocketDrained: the loop thread's alone
};

}  // namespace tarvel
