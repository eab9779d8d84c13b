#include "tarvel/tls/client_sessions.h"

namespace tarvel::tls {
namespace {

// Where the sessions of one client SSL go; in the SSL's ex_data, freed with it.
struct Filing {
  ClientSessions* store;
  std::string key;
};

void freeFiling(void*, void* filing, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<Filing>(static_cast<Filing*>(filing));
}

int filingIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeFiling);
  return index;
}

}  // namespace

ClientSessions& ClientSessions::Shared() {
  static ClientSessions* const shared = new ClientSessions;  // never destroyed: used until exit
  return *shared;
}

void ClientSessions::Attach(SSL_CTX* context) {
  // The client's own cache would keep every session in the context; this store keeps them.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &ClientSessions::onNewSession);
}

void ClientSessions::Resume(Stream& stream, std::string key) {
  SSL* ssl = stream.Native();
  Kept offered;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      offered = std::move(it->second);
      sessions_.erase(it);
    }
  }
  // The SSL takes a reference of its own; a session it can not resume gives a full handshake.
  if (offered.session && offered.context.get() == SSL_get_SSL_CTX(ssl)) {
    SSL_set_session(ssl, offered.session.get());
  }
  auto* earlier = static_cast<Filing*>(SSL_get_ex_data(ssl, filingIndex()));
  auto filing = std::make_unique<Filing>(Filing{this, std::move(key)});
  if (SSL_set_ex_data(ssl, filingIndex(), filing.get()) != 1) return;
  (void)filing.release();  // freed with the SSL (freeFiling)
  std::unique_ptr<Filing> replaced(earlier);
}

// OpenSSL's new-session callback: 1 when the store took the reference to `session`.
int ClientSessions::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* filing = static_cast<Filing*>(SSL_get_ex_data(ssl, filingIndex()));
  if (filing == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  SSL_CTX* context = SSL_get_SSL_CTX(ssl);
  SSL_CTX_up_ref(context);
  filing->store->keep(filing->key,
                      Kept{ContextPtr(context, SSL_CTX_free), SessionPtr(session)});
  return 1;
}

void ClientSessions::keep(const std::string& key, Kept kept) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    it->second = std::move(kept);
    return;
  }
  if (sessions_.size() >= kMaxServers && !sessions_.empty()) sessions_.erase(sessions_.begin());
  sessions_.emplace(key, std::move(kept));
}

}  // namespace tarvel::tls
