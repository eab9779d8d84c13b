#pragma once

#include <string>

#include "base/local_http_server.h"
#include "tools/devstack/nacos/naming_store.h"

namespace devstack::nacos {

// The substitute Nacos naming service: the instance routes of the Open API v1 (register,
// deregister, list, beat) and the service list, over a NamingStore, plus a dump of everything
// registered for a person:
//
//   POST   /nacos/v1/ns/instance          register            -> "ok"
//   DELETE /nacos/v1/ns/instance          deregister          -> "ok"
//   GET    /nacos/v1/ns/instance/list     instances           -> {"name":..., "hosts":[...]}
//   PUT    /nacos/v1/ns/instance/beat     heartbeat           -> {"code":10200 | 20404, ...}
//   GET    /nacos/v1/ns/service/list      services of a group -> {"count":N, "doms":[...]}
//   GET    /devstack/instances            every namespace, service and instance
//
// Parameters come from the query string or a form body; namespaceId defaults to "public",
// groupName to "DEFAULT_GROUP", clusterName to "DEFAULT". Bad parameters give 400.
//
// Thread-safety: Start and Stop from one thread; requests are served on the server's threads.
class NamingServer {
 public:
  // HTTPS with the PEM certificate (chain) and key files when `cert_file` is not empty.
  // The store times beats on `now`.
  explicit NamingServer(ExpiryTimes expiry, const std::string& cert_file = "",
                        const std::string& key_file = "",
                        NamingStore::Now now = NamingStore::Clock::now);
  NamingServer(const NamingServer&) = delete;
  NamingServer& operator=(const NamingServer&) = delete;

  // Binds `host`:`port` (0 = a free port) and serves on a thread of its own until Stop or
  // destruction; false when binding fails or the certificate and key do not load.
  bool Start(const std::string& host, int port);
  void Stop() { http_.Stop(); }

  int port() const { return http_.port(); }
  // "http://host:port" or "https://host:port"
  std::string Url() const { return http_.Url(); }

  NamingStore& store() { return store_; }

 private:
  NamingStore store_;
  base::LocalHttpServer http_;
};

}  // namespace devstack::nacos
