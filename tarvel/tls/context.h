#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace tarvel::tls {

// An OpenSSL context, shared by the connections made from it; SSL_CTX_free when the last one
// lets go. A context is immutable once made, so it may be used from any number of threads.
using ContextPtr = std::shared_ptr<SSL_CTX>;

// PEM files of one side of a connection.
struct ContextFiles {
  // This side's certificate, followed by the intermediates of its chain; with key_file.
  std::string cert_file;
  std::string key_file;
  // The certificates that sign the peer's certificate. Client: empty means the system's
  // store (base::SystemCaStore). Server: set means a client certificate signed by it is required.
  std::string ca_file;
  // Server with ca_file: PEM certificate revocation lists of the client CAs; when set, a
  // client certificate is checked against them (one whose CA has no list here is refused), in
  // every full handshake (a resumption is of a session that the same lists let through: see
  // UseTicketRules). Empty: none.
  std::string crl_file = {};

  // The names in one text, as a key of what is loaded from them.
  std::string Key() const {
    return ca_file + '\n' + cert_file + '\n' + key_file + '\n' + crl_file;
  }
};

// How a server context resumes sessions.
struct ServerSessionOptions {
  // How long a session ticket may resume a session after it was issued; never past the end of
  // the validity of the client's certificate (see UseTicketRules in server_tickets.h).
  std::chrono::seconds ticket_lifetime{3600};
};

// Both kinds of context take TLS 1.2 with ECDHE and AEAD ciphers only, and TLS 1.3, at
// OpenSSL's security level 2, whatever the library's configuration says.
//
// A client context: TLS 1.2 and 1.3 (1.3 preferred), the peer's certificate verified against
// files.ca_file or the system's store, with files.cert_file and files.key_file (both or
// neither) sent when the server asks for a certificate; the sessions its connections are given
// go to the ClientSessions store their stream is filed with (none: not kept). Errors name the
// file and OpenSSL's reason.
base::Result<ContextPtr> NewClientContext(const ContextFiles& files);

// A server context: TLS 1.2 and 1.3, the certificate chain and key of `files` (required; a
// key that does not match the certificate is an error; the chain is sent as the file gives
// it), single-use session tickets for resumption (one per handshake, by the rules of
// UseTicketRules with sessions.ticket_lifetime), and with files.ca_file a required client
// certificate signed by it.
base::Result<ContextPtr> NewServerContext(const ContextFiles& files,
                                          const ServerSessionOptions& sessions = {});

// OpenSSL's queued errors of this thread as one text ("reason; reason"), and the queue
// emptied; `fallback` when the queue is empty.
std::string TakeOpensslErrors(std::string_view fallback = "unknown error");

}  // namespace tarvel::tls
