#include "tarvel/tls/context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "tarvel/tls/client_sessions.h"
#include "tarvel/tls/server_tickets.h"

namespace tarvel::tls {
namespace {

base::Result<ContextPtr> newContext(const SSL_METHOD* method) {
  ContextPtr ctx(SSL_CTX_new(method), SSL_CTX_free);
  if (!ctx) return base::Error::New("tls: " + TakeOpensslErrors("can not make a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // A renegotiation would make reads write and writes read, which the streams do not expect.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // A peer that closes its socket without close_notify ends the session as one that sent it:
  // many clients close so, and tarvel frames carry their lengths, so a stream cut short shows
  // as an unfinished frame above this layer.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Writes that the socket takes only in part are completed from another buffer address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  return ctx;
}

base::Error loadIdentity(SSL_CTX* ctx, const ContextFiles& files) {
  if (files.cert_file.empty() != files.key_file.empty()) {
    return base::Error::New("tls: a certificate file needs a key file, and a key file a certificate");
  }
  if (files.cert_file.empty()) return {};
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1) {
    return base::Error::Format("tls: certificate {}: {}", files.cert_file, TakeOpensslErrors());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1 &&
      ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    return base::Error::Format("tls: key {}: {}", files.key_file, TakeOpensslErrors());
  }
  if (ERR_peek_error() != 0 || SSL_CTX_check_private_key(ctx) != 1) {
    return base::Error::Format("tls: key {} does not match certificate {}: {}", files.key_file,
                               files.cert_file, TakeOpensslErrors());
  }
  return {};
}

base::Error loadCa(SSL_CTX* ctx, const std::string& ca_file) {
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    return base::Error::Format("tls: CA file {}: {}", ca_file, TakeOpensslErrors());
  }
  return {};
}

}  // namespace

std::string TakeOpensslErrors(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text.empty() ? std::string(fallback) : text;
}

base::Result<ContextPtr> NewClientContext(const ContextFiles& files) {
  base::Result<ContextPtr> ctx = newContext(TLS_client_method());
  if (!ctx.ok()) return ctx.error;
  SSL_CTX* raw = ctx.value.get();
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (files.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(raw) != 1) {
      return base::Error::New("tls: system CA store: " + TakeOpensslErrors());
    }
  } else if (base::Error err = loadCa(raw, files.ca_file)) {
    return err;
  }
  if (base::Error err = loadIdentity(raw, files)) return err;
  ClientSessions::Attach(raw);
  return ctx;
}

base::Result<ContextPtr> NewServerContext(const ContextFiles& files,
                                          const ServerSessionOptions& sessions) {
  if (files.cert_file.empty()) return base::Error::New("tls: a server needs a certificate file");
  base::Result<ContextPtr> ctx = newContext(TLS_server_method());
  if (!ctx.ok()) return ctx.error;
  SSL_CTX* raw = ctx.value.get();
  if (base::Error err = loadIdentity(raw, files)) return err;
  if (!files.ca_file.empty()) {
    if (base::Error err = loadCa(raw, files.ca_file)) return err;
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ca_file.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(raw, names);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // The chain sent is the certificate file's, as it was loaded: without this OpenSSL would
  // build it from the trust store anew in every handshake (and add the client CA to it).
  SSL_CTX_set_mode(raw, SSL_MODE_NO_AUTO_CHAIN);
  // Resumption by session tickets (on by default; said here since peers rely on it). One
  // ticket per handshake: a client keeps one per server for its next dial, and each ticket
  // costs a session encoding and encryption in the handshake.
  SSL_CTX_clear_options(raw, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(raw, 1);
  UseTicketRules(raw, sessions.ticket_lifetime);
  // Without a session context OpenSSL fails the handshake of a client that resumes while
  // client certificates are verified. (Tickets are bound to this context by its own keys.)
  static constexpr unsigned char kSessionContext[] = "tarvel";
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
  ERR_clear_error();
  return ctx;
}

}  // namespace tarvel::tls
