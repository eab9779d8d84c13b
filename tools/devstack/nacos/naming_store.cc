#include "tools/devstack/nacos/naming_store.h"

#include <algorithm>

namespace devstack::nacos {
namespace {

std::string groupedName(const std::string& group, const std::string& service) {
  return group + "@@" + service;
}

std::string hostKey(const std::string& ip, int port, const std::string& cluster) {
  return ip + "#" + std::to_string(port) + "#" + cluster;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ",";
    out += part;
  }
  return out;
}

}  // namespace

void NamingStore::Register(const InstanceKey& key, const StoredInstance& instance) {
  std::lock_guard lock(mutex_);
  Clock::time_point now = now_();
  sweep(now);
  namespaces_[key.namespace_id][groupedName(key.group, key.service)]
             [hostKey(key.ip, key.port, key.cluster)] = Entry{instance, now};
}

void NamingStore::Deregister(const InstanceKey& key) {
  std::lock_guard lock(mutex_);
  sweep(now_());
  Service* service = findService(key.namespace_id, groupedName(key.group, key.service));
  if (service != nullptr) service->erase(hostKey(key.ip, key.port, key.cluster));
  // An emptied service goes at the next sweep.
}

bool NamingStore::Beat(const InstanceKey& key) {
  std::lock_guard lock(mutex_);
  ++beats_;
  Clock::time_point now = now_();
  sweep(now);
  Service* service = findService(key.namespace_id, groupedName(key.group, key.service));
  if (service == nullptr) return false;
  auto entry = service->find(hostKey(key.ip, key.port, key.cluster));
  if (entry == service->end()) return false;
  entry->second.last_beat = now;
  entry->second.instance.healthy = true;
  return true;
}

uint64_t NamingStore::Beats() {
  std::lock_guard lock(mutex_);
  return beats_;
}

uint64_t NamingStore::Lists() {
  std::lock_guard lock(mutex_);
  return lists_;
}

nlohmann::json NamingStore::List(const std::string& namespace_id, const std::string& group,
                                 const std::string& service,
                                 const std::vector<std::string>& clusters, bool healthy_only) {
  const std::string grouped = groupedName(group, service);
  nlohmann::json hosts = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    ++lists_;
    Clock::time_point now = now_();
    sweep(now);
    if (const Service* instances = findService(namespace_id, grouped)) {
      for (const auto& [id, entry] : *instances) {
        if (!entry.instance.enabled) continue;
        if (!clusters.empty() &&
            std::find(clusters.begin(), clusters.end(), entry.instance.cluster) == clusters.end()) {
          continue;
        }
        bool is_healthy = healthy(entry, now);
        if (healthy_only && !is_healthy) continue;
        hosts.push_back(hostJson(grouped, entry, is_healthy));
      }
    }
  }
  auto ref_time = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return {{"name", grouped},
          {"groupName", group},
          {"clusters", joined(clusters)},
          {"cacheMillis", 10000},
          {"lastRefTime", ref_time.count()},
          {"checksum", std::to_string(std::hash<std::string>{}(hosts.dump()))},
          {"hosts", hosts}};
}

std::vector<std::string> NamingStore::Services(const std::string& namespace_id,
                                               const std::string& group) {
  std::lock_guard lock(mutex_);
  sweep(now_());
  std::vector<std::string> names;
  auto ns = namespaces_.find(namespace_id);
  if (ns == namespaces_.end()) return names;
  const std::string prefix = group + "@@";
  for (const auto& [grouped, instances] : ns->second) {
    if (grouped.starts_with(prefix) && !instances.empty()) {
      names.push_back(grouped.substr(prefix.size()));
    }
  }
  return names;
}

nlohmann::json NamingStore::Dump() {
  std::lock_guard lock(mutex_);
  Clock::time_point now = now_();
  sweep(now);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [namespace_id, services] : namespaces_) {
    for (const auto& [grouped, instances] : services) {
      nlohmann::json& list = out[namespace_id][grouped];
      list = nlohmann::json::array();
      for (const auto& [id, entry] : instances) {
        list.push_back(hostJson(grouped, entry, healthy(entry, now)));
      }
    }
  }
  return out;
}

// Uses find() rather than operator[], so a lookup never creates empty maps. The pointer leads into
// namespaces_ and must not be used after mutex_ is released.
NamingStore::Service* NamingStore::findService(const std::string& namespace_id,
                                               const std::string& grouped_service) {
  auto ns = namespaces_.find(namespace_id);
  if (ns == namespaces_.end()) return nullptr;
  auto service = ns->second.find(grouped_service);
  return service == ns->second.end() ? nullptr : &service->second;
}

// Works from the inside out: expired instances, then services left empty, then namespaces left
// empty. erase() returns the next iterator, which is why the loops have no increment of their own.
void NamingStore::sweep(Clock::time_point now) {
  for (auto ns = namespaces_.begin(); ns != namespaces_.end();) {
    for (auto service = ns->second.begin(); service != ns->second.end();) {
      std::erase_if(service->second, [&](const auto& item) {
        const Entry& entry = item.second;
        // With the default of 30000 ms, an instance whose last beat is exactly 30000 ms old stays;
        // anything older goes. Persistent instances are never removed here.
        return entry.instance.ephemeral && now - entry.last_beat > expiry_.expire_after;
      });
      service = service->second.empty() ? ns->second.erase(service) : std::next(service);
    }
    ns = ns->second.empty() ? namespaces_.erase(ns) : std::next(ns);
  }
}

// A stored false wins whatever the beats say. Otherwise a persistent instance is healthy, and an
// ephemeral one is while its last beat is no older than unhealthy_after.
bool NamingStore::healthy(const Entry& entry, Clock::time_point now) const {
  if (!entry.instance.healthy) return false;
  return !entry.instance.ephemeral || now - entry.last_beat <= expiry_.unhealthy_after;
}

// The caller passes in the result of healthy(), because the stored flag alone ignores the age of
// the last beat.
nlohmann::json NamingStore::hostJson(const std::string& grouped_service, const Entry& entry,
                                     bool healthy) {
  const StoredInstance& in = entry.instance;
  return {{"instanceId", hostKey(in.ip, in.port, in.cluster) + "#" + grouped_service},
          {"ip", in.ip},
          {"port", in.port},
          {"weight", in.weight},
          {"healthy", healthy},
          {"enabled", in.enabled},
          {"valid", healthy},
          {"marked", false},
          {"ephemeral", in.ephemeral},
          {"clusterName", in.cluster},
          {"serviceName", grouped_service},
          {"metadata", in.metadata}};
}

}  // namespace devstack::nacos
