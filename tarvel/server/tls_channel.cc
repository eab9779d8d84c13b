#include "tarvel/server/tls_channel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvel {
namespace {

constexpr size_t kRecordBytes = 16 << 10;

// The index is reserved once per process, on first use; New stores under it and verifyAllowed
// reads under it, so both must get it from here.
int channelIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

base::Result<std::unique_ptr<TlsChannel>> TlsChannel::New(const tls::ContextPtr& context, int fd,
                                                          const std::vector<std::string>& allowed) {
  base::Result<std::unique_ptr<tls::Stream>> stream = tls::Stream::NewServer(context, fd);
  if (!stream.ok()) return stream.error;
  std::unique_ptr<TlsChannel> channel(new TlsChannel(std::move(stream.value), allowed));
  SSL* ssl = channel->stream_->Native();
  // Idle sessions give their record buffers back: a stalled or quiet peer holds little memory.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (!allowed.empty()) {
    SSL_set_ex_data(ssl, channelIndex(), channel.get());
    // The mode already set is passed back unchanged, so this adds the callback without altering
    // whether a certificate is required.
    SSL_set_verify(ssl, SSL_get_verify_mode(ssl), &TlsChannel::verifyAllowed);
  }
  return channel;
}

// OpenSSL's verify callback: after the chain is verified, the client's own certificate must
// name an allowed client.
int TlsChannel::verifyAllowed(int ok, X509_STORE_CTX* store) {
  // A failed check, or a certificate above the client's own (depth 0), keeps OpenSSL's verdict;
  // the list can refuse a client but cannot rescue a bad chain.
  if (ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<TlsChannel*>(SSL_get_ex_data(ssl, channelIndex()));
  const tls::PeerIdentity peer = tls::IdentityOf(X509_STORE_CTX_get_current_cert(store));
  const bool allowed = std::any_of(self->allowed_.begin(), self->allowed_.end(),
                                   [&](const std::string& name) { return peer.Names(name); });
  if (allowed) return 1;
  std::vector<std::string> names = peer.dns_names;
  if (!peer.common_name.empty()) names.insert(names.begin(), peer.common_name);
  self->refused_ = names.empty() ? "without a name" : fmt::format("{}", fmt::join(names, ", "));
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

tls::IoStatus TlsChannel::Handshake() {
  std::lock_guard lock(mutex_);
  return stream_->Handshake();
}

ssize_t TlsChannel::result(const tls::IoResult& io, bool writing) {
  switch (io.status) {
    case tls::IoStatus::kDone:
      return static_cast<ssize_t>(io.bytes);
    case tls::IoStatus::kClosed:
      // The end of the stream for a read; for a write, a pipe the peer has closed: a write
      // that "took nothing" would be retried for good.
      if (!writing) return 0;
      errno = EPIPE;
      return -1;
    case tls::IoStatus::kWantRead:
    case tls::IoStatus::kWantWrite:
      errno = EAGAIN;
      return -1;
    case tls::IoStatus::kError:
      break;
  }
  errno = EPROTO;
  return -1;
}

ssize_t TlsChannel::Receive(char* buffer, size_t size, bool peek) {
  std::lock_guard lock(mutex_);
  const ssize_t n = result(peek ? stream_->Peek(buffer, size) : stream_->Read(buffer, size), false);
  drained_ = stream_->SocketDrained();
  return n;
}

ssize_t TlsChannel::Send(const iovec* parts, size_t count) {
  if (count == 0) return 0;
  const char* bytes = static_cast<const char*>(parts[0].iov_base);
  size_t size = parts[0].iov_len;
  thread_local char joined[kRecordBytes];
  if (count > 1 && size < kRecordBytes) {
    // The same queue offered again starts with the same bytes, so a retry after EAGAIN
    // offers what the session has taken already, and perhaps more.
    size = 0;
    for (size_t i = 0; i < count && size < kRecordBytes; ++i) {
      const size_t take = std::min(parts[i].iov_len, kRecordBytes - size);
      std::memcpy(joined + size, parts[i].iov_base, take);
      size += take;
    }
    bytes = joined;
  }
  std::lock_guard lock(mutex_);
  return result(stream_->Write(bytes, size), true);
}

size_t TlsChannel::Pending() const {
  std::lock_guard lock(mutex_);
  return stream_->Pending();
}

bool TlsChannel::HasBuffered() const {
  std::lock_guard lock(mutex_);
  return SSL_has_pending(stream_->Native()) == 1;
}

void TlsChannel::Shutdown() {
  std::lock_guard lock(mutex_);
  stream_->Shutdown();
}

base::Error TlsChannel::Error() const {
  std::lock_guard lock(mutex_);
  // The refusal comes first because it names the client, which the stream's own error cannot do.
  if (!refused_.empty()) {
    return base::Error::Format("certificate verify failed: client {} is not allowed", refused_);
  }
  return stream_->Error();
}

tls::PeerIdentity TlsChannel::Peer() const {
  std::lock_guard lock(mutex_);
  return stream_->Peer();
}

}  // namespace tarvel
