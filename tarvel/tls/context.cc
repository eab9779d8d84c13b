#include "tarvel/tls/context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "base/openssl_setup.h"
#include "tarvel/tls/client_sessions.h"
#include "tarvel/tls/server_tickets.h"

namespace tarvel::tls {
namespace {

// TLS 1.2: forward secrecy (ECDHE) and authenticated encryption (AEAD) only.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// At least 112-bit security: RSA and DH keys of 2048 bits or more, no SHA-1 signatures.
constexpr int kSecurityLevel = 2;

base::Result<ContextPtr> newContext(const SSL_METHOD* method) {
  base::InitOpenssl();
  ContextPtr ctx(SSL_CTX_new(method), SSL_CTX_free);
  if (!ctx) return base::Error::New("tls: " + TakeOpensslErrors("can not make a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // Set here rather than left to the library's configuration, so that what a context accepts
  // is the same on every host.
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) != 1) {
    return base::Error::New("tls: " + TakeOpensslErrors("can not set the ciphers"));
  }
  SSL_CTX_set_security_level(ctx.get(), kSecurityLevel);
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

base::Error loadCrl(SSL_CTX* ctx, const std::string& crl_file) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (lookup == nullptr || X509_load_crl_file(lookup, crl_file.c_str(), X509_FILETYPE_PEM) <= 0) {
    return base::Error::Format("tls: CRL file {}: {}", crl_file,
                               TakeOpensslErrors("no revocation list in it"));
  }
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  return {};
}

// The system's store as base::SystemCaStore names it (SSL_CTX_set_default_verify_paths would let
// SSL_CERT_FILE and SSL_CERT_DIR choose it). A part of it that does not exist is left out.
base::Error loadSystemStore(SSL_CTX* ctx) {
  const base::CaStore& system = base::SystemCaStore();
  struct stat info;
  const char* file = ::stat(system.file.c_str(), &info) == 0 ? system.file.c_str() : nullptr;
  const char* dir = ::stat(system.dir.c_str(), &info) == 0 ? system.dir.c_str() : nullptr;
  if ((file == nullptr && dir == nullptr) || SSL_CTX_load_verify_locations(ctx, file, dir) != 1) {
    return base::Error::Format("tls: system CA store {} {}: {}", system.file, system.dir,
                               TakeOpensslErrors("not found"));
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
    if (base::Error err = loadSystemStore(raw)) return err;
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
    if (!files.crl_file.empty()) {
      if (base::Error err = loadCrl(raw, files.crl_file)) return err;
    }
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
