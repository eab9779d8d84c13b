#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "tarvel/tls/context.h"
#include "tarvel/tls/peer_identity.h"

namespace tarvel::tls {

// What a step of a Stream came to. kWantRead / kWantWrite: the socket had no bytes to give or
// no room to take them; call the same step again once it is readable / writable. kClosed: the
// peer ended the TLS session: with close_notify, or by ending the socket's stream without it
// (the protocol above tells a stream cut short by its own framing). kError: the session is
// unusable; Stream::Error says why, and every later step gives kError with the same reason.
enum class IoStatus { kDone, kWantRead, kWantWrite, kClosed, kError };

struct IoResult {
  IoStatus status;
  size_t bytes = 0;  // with kDone: bytes read or written (never 0)
};

// A TLS session over a connected non-blocking stream socket, driven by its user: from an event
// loop (each step returns at once, saying which readiness it waits for) or with
// HandshakeWithin. The descriptor stays the caller's: the stream never closes it and must not
// outlive it.
//
// Thread-safety: none; the user serialises every call (one SSL object reads and writes).
class Stream {
 public:
  // The client side of a session. `server_name`, when not empty, is what the server's
  // certificate must name: an IP address literal against its IP SANs, else a host name
  // against its DNS SANs (or CN), also sent as SNI. Verification against the context's CA
  // always holds.
  static base::Result<std::unique_ptr<Stream>> NewClient(const ContextPtr& context, int fd,
                                                         std::string_view server_name);
  // The server side of a session.
  static base::Result<std::unique_ptr<Stream>> NewServer(const ContextPtr& context, int fd);

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs the handshake on; kDone once it is through (then Read and Write may be used).
  IoStatus Handshake();
  // Reads decrypted bytes into `buffer`. A TLS record is taken whole, so a read shorter than
  // `size` does not mean the socket is drained: read until kWantRead.
  IoResult Read(char* buffer, size_t size);
  // As Read, but the bytes stay to be read again (at most the rest of the current record).
  IoResult Peek(char* buffer, size_t size);
  // Decrypted bytes buffered in the session, readable without the socket.
  size_t Pending() const;
  // Whether the last Read or Peek found the socket empty (its recv gave fewer bytes than asked,
  // or none) and the session holds no bytes, decrypted or not: a further Read would only say
  // kWantRead, and an edge-triggered loop reports the socket's next bytes. False when that
  // Read was served from the session's buffer without a recv.
  bool SocketDrained() const;
  // Encrypts and writes up to `size` bytes; kDone with the bytes taken. After kWantWrite the
  // same bytes must be offered again.
  IoResult Write(const char* buffer, size_t size);
  // Sends close_notify once, without waiting for the peer's; best effort.
  void Shutdown();

  // The reason of the last kError: "certificate verify failed: <reason>" when the peer's
  // certificate was refused, else OpenSSL's or the socket's reason.
  const base::Error& Error() const { return error_; }
  // The names in the peer's certificate (empty when it sent none); after the handshake.
  PeerIdentity Peer() const;
  // Whether the handshake resumed an earlier session.
  bool Resumed() const;
  SSL* Native() const { return ssl_; }

 private:
  explicit Stream(SSL* ssl) : ssl_(ssl) {}
  IoStatus failed(int result, std::string_view step);

  SSL* const ssl_;
  bool shut_down_ = false;
  base::Error error_;
};

// Drives `stream`'s handshake until it is through, polling its socket, and fails with
// "tls: handshake timed out" once `deadline` has passed.
base::Error HandshakeWithin(Stream& stream, int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace tarvel::tls
