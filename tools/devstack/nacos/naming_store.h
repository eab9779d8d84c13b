#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace devstack::nacos {

// One registered instance as the naming service keeps it.
struct StoredInstance {
  std::string ip;
  int port = 0;
  double weight = 1.0;
  bool enabled = true;
  bool healthy = true;
  bool ephemeral = true;
  std::string cluster = "DEFAULT";
  std::map<std::string, std::string> metadata;
};

// Where an instance lives: namespace, group, service and cluster.
struct InstanceKey {
  std::string namespace_id;
  std::string group;
  std::string service;  // without the group
  std::string ip;
  int port = 0;
  std::string cluster;
};

struct ExpiryTimes {
  // An ephemeral instance without a beat for this long is reported unhealthy ...
  std::chrono::milliseconds unhealthy_after{15000};
  // ... and after this long it is removed.
  std::chrono::milliseconds expire_after{30000};
};

// The registry of the substitute naming service: namespaces, groups, services, instances.
//
// Ephemeral instances live on beats: registering counts as a beat; health and expiry are worked
// out from the time of the last beat whenever the store is read or changed, so no sweep thread
// is needed. Persistent instances keep the health they were registered with.
//
// Beats are timed on `now`, the steady clock unless a test passes one it controls.
//
// Thread-safety: every method may be called from any thread.
class NamingStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit NamingStore(ExpiryTimes expiry, Now now = Clock::now)
      : expiry_(expiry), now_(std::move(now)) {}

  // Adds the instance or replaces the one with the same ip, port and cluster.
  void Register(const InstanceKey& key, const StoredInstance& instance);

  // Removes the instance; removing an unknown one is not an error.
  void Deregister(const InstanceKey& key);

  // Records a beat; false when the instance is unknown (it must register again).
  bool Beat(const InstanceKey& key);
  // How many beats have come, for known instances and unknown ones alike.
  uint64_t Beats();

  // The list answer of the Open API for group@@service: disabled instances left out, unhealthy
  // ones too when `healthy_only`; `clusters` empty means every cluster.
  nlohmann::json List(const std::string& namespace_id, const std::string& group,
                      const std::string& service, const std::vector<std::string>& clusters,
                      bool healthy_only);

  // How many list answers have been asked for.
  uint64_t Lists();

  // Names (without group) of the services of a group that have instances, sorted.
  std::vector<std::string> Services(const std::string& namespace_id, const std::string& group);

  // Everything registered, for a person: {namespace: {group@@service: [instances]}}.
  nlohmann::json Dump();

 private:
  struct Entry {
    StoredInstance instance;
    Clock::time_point last_beat;
  };
  // Instances of one service by ip#port#cluster.
  using Service = std::map<std::string, Entry>;

  // REQUIRES: mutex_ held.
  Service* findService(const std::string& namespace_id, const std::string& grouped_service);
  // Applies beat-based health and expiry. REQUIRES: mutex_ held.
  void sweep(Clock::time_point now);
  bool healthy(const Entry& entry, Clock::time_point now) const;
  static nlohmann::json hostJson(const std::string& grouped_service, const Entry& entry,
                                 bool healthy);

  const ExpiryTimes expiry_;
  const Now now_;
  std::mutex mutex_;
  // namespace -> group@@service -> instances; guarded by mutex_.
  std::map<std::string, std::map<std::string, Service>> namespaces_;
  uint64_t beats_ = 0;  // guarded by mutex_
  uint64_t lists_ = 0;  // guarded by mutex_
};

}  // namespace devstack::nacos
