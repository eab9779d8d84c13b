#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarvel/tls/stream.h"

namespace tarvel::tls {

// The TLS sessions a client was given by its servers (TLS 1.3 tickets, TLS 1.2 sessions), one
// per server, so that a redial resumes the session instead of running a full handshake.
//
// Sessions are filed under a key that the caller makes from everything the session's trust
// rests on (the address, the name verified, the CA and the client's certificate files): a
// resumed session is not verified again, so it must only be offered where a full handshake
// would have been made with the same checks. A session is offered only to a stream of the
// context that verified it, so files loaded anew (another CA) start with full handshakes.
// Each session is offered once (a ticket reused links connections to each other); the
// connection it resumes brings the next.
//
// Thread-safety: every member may be called from any number of threads at once; sessions
// arrive on whichever thread reads the connection.
class ClientSessions {
 public:
  ClientSessions() = default;
  ClientSessions(const ClientSessions&) = delete;
  ClientSessions& operator=(const ClientSessions&) = delete;

  // The store of this process's tarvel clients (never destroyed: sessions may arrive until
  // exit).
  static ClientSessions& Shared();

  // Makes `context` hand the sessions its connections are given to the store of their stream
  // (see Resume). Call before the context is used.
  static void Attach(SSL_CTX* context);

  // Offers the session kept under `key` (taking it out of the store) on the client `stream`,
  // before its handshake, and files the sessions `stream` will be given under `key`. The store
  // must outlive `stream`.
  void Resume(Stream& stream, std::string key);

  // Sessions of at most this many keys are kept; past that, a new key's session replaces the
  // session of another.
  static constexpr size_t kMaxServers = 4096;

 private:
  struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;
  struct Kept {
    ContextPtr context;  // the session's context, held so its address names no other
    SessionPtr session;
  };

  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  void keep(const std::string& key, Kept kept);

  std::mutex mutex_;
  std::map<std::string, Kept> sessions_;  // GUARDED_BY(mutex_)
};

}  // namespace tarvel::tls
