#include "tarvel/tls/stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <string>

#include "tarvel/util/errno_text.h"

namespace tarvel::tls {
namespace {

bool isIpLiteral(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// SSL_get_error reads the thread's error queue, which must hold nothing from before the step.
// ERR_clear_error visits every slot of the queue even when it is empty, as it is before nearly
// every step, so an empty queue is left as it is.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The socket under a session. OpenSSL's own socket BIO writes with write(2), which raises
// SIGPIPE once the peer has gone; this one sends with MSG_NOSIGNAL, as the plain path does.
struct SocketEnd {
  int fd;
  bool drained = false;  // a recv of the current Read or Peek found the socket empty
};
SocketEnd& endOf(BIO* bio) { return *static_cast<SocketEnd*>(BIO_get_data(bio)); }
int fdOf(BIO* bio) { return endOf(bio).fd; }

int socketWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(fdOf(bio), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    // The retry flag is what turns the 0 returned below into kWantWrite; without it OpenSSL takes
    // the 0 for a hard failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int socketRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(fdOf(bio), data, size, 0);
    // A short recv means the socket had no more: 300 bytes for a request of 4096 sets the flag,
    // while a full 4096 leaves it unset, since more may be waiting.
    endOf(bio).drained = n >= 0 && static_cast<size_t>(n) < size;
    if (n > 0) {
      *read = static_cast<size_t>(n);
      return 1;
    }
    // Clearing the retry flags does not touch this one, so it is still set when OpenSSL asks for
    // the end of stream after the read.
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      endOf(bio).drained = true;
      BIO_set_retry_read(bio);
    }
    return 0;
  }
}

// Runs when SSL_free releases the BIO. It frees the SocketEnd but leaves the descriptor open, as
// that belongs to the caller.
int socketDestroy(BIO* bio) {
  delete static_cast<SocketEnd*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// OpenSSL asks BIO_CTRL_EOF to tell the socket's end of stream from a failed read.
long socketControl(BIO* bio, int command, long, void*) {
  // Sends are not buffered here, so there is nothing to flush, but a result of 0 would make
  // OpenSSL's handshake flush fail.
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return 0;
}

const BIO_METHOD* socketMethod() {
  // Made once and shared by every session, because each BIO_get_new_index call uses up a type
  // number.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvel socket");
    BIO_meth_set_write_ex(m, socketWrite);
    BIO_meth_set_read_ex(m, socketRead);
    BIO_meth_set_ctrl(m, socketControl);
    BIO_meth_set_destroy(m, socketDestroy);
    return m;
  }();
  return method;
}

base::Result<SSL*> newSsl(const ContextPtr& context, int fd) {
  if (!context) return base::Error::New("tls: no context");
  SSL* ssl = SSL_new(context.get());
  if (ssl == nullptr)
    return base::Error::New("tls: " + TakeOpensslErrors("can not make a session"));
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    return base::Error::New("tls: " + TakeOpensslErrors("can not attach the socket"));
  }
  BIO_set_data(bio, new SocketEnd{fd});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  // One recv takes every record the socket has, not a header and then a body per record.
  SSL_set_read_ahead(ssl, 1);
  return ssl;
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Stream::NewClient(const ContextPtr& context, int fd,
                                                        std::string_view server_name) {
  base::Result<SSL*> ssl = newSsl(context, fd);
  if (!ssl.ok()) return ssl.error;
  // The stream owns the SSL from here, so the error return for a bad name below frees it too.
  std::unique_ptr<Stream> stream(new Stream(ssl.value));
  SSL_set_connect_state(ssl.value);
  if (!server_name.empty()) {
    const std::string name(server_name);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.value);
    int set;
    if (isIpLiteral(name)) {
      set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      // A certificate for "*.example.com" still matches, but one for "w*.example.com" does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
            SSL_set_tlsext_host_name(ssl.value, name.c_str()) == 1;
    }
    if (set != 1) {
      return base::Error::Format("tls: server name {:?}: {}", name,
                                 TakeOpensslErrors("not a valid name"));
    }
  }
  return stream;
}

base::Result<std::unique_ptr<Stream>> Stream::NewServer(const ContextPtr& context, int fd) {
  base::Result<SSL*> ssl = newSsl(context, fd);
  if (!ssl.ok()) return ssl.error;
  SSL_set_accept_state(ssl.value);
  return std::unique_ptr<Stream>(new Stream(ssl.value));
}

Stream::~Stream() { SSL_free(ssl_); }

IoStatus Stream::failed(int result, std::string_view step) {
  const int code = SSL_get_error(ssl_, result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return IoStatus::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return IoStatus::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return IoStatus::kClosed;
    default:
      break;
  }
  const long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    error_ =
        base::Error::Format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  } else if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    error_ = base::Error::Format("tls {}: {}", step,
                                 errno != 0 ? util::ErrnoText(errno) : "connection closed by peer");
  } else {
    error_ = base::Error::Format("tls {}: {}", step, TakeOpensslErrors());
  }
  return IoStatus::kError;
}

// Every step of a session that failed gives kError again, with the first reason. OpenSSL would
// answer another step of a failed handshake with no error queued, and another read of a reset
// socket with its end of stream: either would pass for the peer closing.
IoStatus Stream::Handshake() {
  if (error_) return IoStatus::kError;
  clearErrors();
  errno = 0;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return IoStatus::kDone;
  return failed(result, "handshake");
}

IoResult Stream::Read(char* buffer, size_t size) {
  if (error_) return {IoStatus::kError};
  clearErrors();
  errno = 0;
  endOf(SSL_get_rbio(ssl_)).drained = false;
  size_t read = 0;
  const int result = SSL_read_ex(ssl_, buffer, size, &read);
  if (result == 1) return {IoStatus::kDone, read};
  return {failed(result, "read")};
}

IoResult Stream::Peek(char* buffer, size_t size) {
  if (error_) return {IoStatus::kError};
  clearErrors();
  errno = 0;
  endOf(SSL_get_rbio(ssl_)).drained = false;
  size_t read = 0;
  const int result = SSL_peek_ex(ssl_, buffer, size, &read);
  if (result == 1) return {IoStatus::kDone, read};
  return {failed(result, "read")};
}

size_t Stream::Pending() const { return static_cast<size_t>(SSL_pending(ssl_)); }

bool Stream::SocketDrained() const {
  // SSL_has_pending also counts bytes read ahead but not yet decrypted, which Pending leaves out.
  // Without it, a record already taken from the socket could wait for a readiness event that does
  // not come.
  return endOf(SSL_get_rbio(ssl_)).drained && SSL_has_pending(ssl_) != 1;
}

IoResult Stream::Write(const char* buffer, size_t size) {
  if (error_) return {IoStatus::kError};
  clearErrors();
  errno = 0;
  size_t written = 0;
  const int result = SSL_write_ex(ssl_, buffer, size, &written);
  if (result == 1) return {IoStatus::kDone, written};
  return {failed(result, "write")};
}

void Stream::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // A session that failed must not send close_notify (nor may it be resumed).
  if (error_ || !SSL_is_init_finished(ssl_)) return;
  (void)SSL_shutdown(ssl_);
  // The queue belongs to the thread, so errors from a failed close_notify must not stay for
  // another session's step.
  ERR_clear_error();
}

PeerIdentity Stream::Peer() const {
  // This call adds a reference, which X509_free drops once the names are copied; both calls below
  // accept null.
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  PeerIdentity identity = IdentityOf(certificate);
  X509_free(certificate);
  return identity;
}

bool Stream::Resumed() const { return SSL_session_reused(ssl_) == 1; }

base::Error HandshakeWithin(Stream& stream, int fd,
                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const IoStatus status = stream.Handshake();
    short events = POLLIN;
    switch (status) {
      case IoStatus::kDone:
        return {};
      case IoStatus::kWantRead:
        events = POLLIN;
        break;
      case IoStatus::kWantWrite:
        events = POLLOUT;
        break;
      case IoStatus::kClosed:
        return base::Error::New("tls handshake: connection closed by peer");
      case IoStatus::kError:
        return stream.Error();
    }
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Error::New("tls: handshake timed out");
      pollfd p{fd, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) {
        return base::Error::Format("tls handshake: poll: {}", util::ErrnoText(errno));
      }
    }
  }
}

}  // namespace tarvel::tls
