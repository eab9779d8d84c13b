#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "tarvel/registry.h"
#include "tarvel/registry/nacos/naming_client.h"

namespace tarvel::nacos {

// Answers GetServices for one service: waits for a first lookup in progress, or returns the
// list last stored.
using getServicesFunc = std::function<std::shared_ptr<const std::vector<ServiceInfo>>()>;

// The framework's Registry on a Nacos naming service.
//
// Register and Deregister announce and withdraw an ephemeral instance (weight 10) under the
// service's name; the naming client keeps it alive with beats. GetServices answers from a local
// cache: the first lookup of a name selects the healthy instances once (concurrent first
// lookups wait for it), subscribes to the service, and from then on the subscription's pushes
// replace the cached list. When a first selection fails, the callers waiting on it get an empty
// list and the name is forgotten, so that a later call selects again.
//
// Errors made here record the call stack (see StackError); their text is the message alone.
//
// Thread-safety: every method may be called from any thread. A first lookup of a name blocks
// its callers for one selection (bounded by the naming client's time-out); later lookups only
// read the cache. Stop ends the subscriptions but leaves the registry usable.
class Registry : public tarvel::Registry {
 public:
  // Use NewRegistry. `group` is the group of every naming call; empty: the default group.
  explicit Registry(std::unique_ptr<NamingClient> client, std::string group = "");
  // Stops the naming client (and so its callbacks) before the cache goes.
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::Error Deregister(const ServiceInfo& service) override;
  std::vector<ServiceInfo> GetServices(const std::string& name) override;
  base::Error Register(const ServiceInfo& service) override;
  void Stop() override;

 private:
  void subscribe(const std::string& name);
  // The subscription's callback for service `name`.
  void onPush(const std::string& name, const std::vector<Instance>& services);
  // Stores `list` as the answer for `name`.
  void store(const std::string& name, std::shared_ptr<const std::vector<ServiceInfo>> list);

  std::unique_ptr<NamingClient> client_;
  const std::string cluster_;  // empty in this system
  const std::string group_;    // empty in the service itself

  std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const getServicesFunc>>
      localCache_;  // guarded by cache_mutex_

  std::mutex subscribe_mutex_;
  std::vector<std::shared_ptr<const SubscribeParam>>
      subscribeParams_;  // guarded by subscribe_mutex_
};

// A registry on `servers` with the client settings `config` whose naming calls name `group`
// (empty: the default group), or the error that stopped the naming client from being made.
base::Result<std::shared_ptr<Registry>> NewRegistry(ClientConfig config,
                                                    std::vector<ServerConfig> servers,
                                                    std::string group = "");

// NewRegistry with this system's settings: 10 s request time-out, 30 s listen interval, the
// default beat interval, namespace `namespaceId`, and the one server ip:port under "/nacos",
// spoken to with `scheme` ("http" or "https"; empty: "http"), an https server verified against
// `ca_file` (empty: the system's store).
base::Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(
    const std::string& namespaceId, const std::string& ip, uint64_t port,
    const std::string& scheme = "", const std::string& ca_file = "");

}  // namespace tarvel::nacos
