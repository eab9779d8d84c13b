#include "tarvel/registry/nacos/registry.h"

#include <condition_variable>

#include "tarvel/logger.h"
#include "tarvel/registry/nacos/parse_addr.h"
#include "tarvel/registry/nacos/stack_error.h"

namespace tarvel::nacos {
namespace {

using ServiceList = std::vector<ServiceInfo>;

// Must stay positive: SelectInstances leaves out instances without a positive weight.
constexpr double kWeight = 10;

// One shared list for every empty answer. It is never null, which matters because FirstLookup
// takes null to mean closed.
const std::shared_ptr<const ServiceList>& emptyList() {
  static const auto kEmpty = std::make_shared<const ServiceList>();
  return kEmpty;
}

// The enabled and valid instances, in the order given.
std::shared_ptr<const ServiceList> serviceInfos(const std::string& name,
                                                const std::vector<Instance>& instances) {
  auto list = std::make_shared<ServiceList>();
  for (const Instance& instance : instances) {
    // Subscriptions deliver unhealthy instances too, so the check of valid is what keeps those out
    // of a pushed list.
    if (!instance.enabled || !instance.valid) continue;
    ServiceInfo info;
    info.Addr = fmt::format("{}:{}", instance.ip, instance.port);
    info.Key = name + "@" + info.Addr;
    info.Name = name;
    list->push_back(std::move(info));
  }
  return list;
}

getServicesFunc returning(std::shared_ptr<const ServiceList> list) {
  return [list = std::move(list)] { return list; };
}

// The first lookup of a service: closed until the selection is done, then holds its list.
class FirstLookup {
 public:
  void Open(std::shared_ptr<const ServiceList> list) {
    {
      std::lock_guard lock(mutex_);
      list_ = std::move(list);
    }
    // Several threads may be waiting for the same lookup, so all are woken.
    opened_.notify_all();
  }
  std::shared_ptr<const ServiceList> Wait() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a thread that arrives after Open returns at
    // once.
    opened_.wait(lock, [this] { return list_ != nullptr; });
    return list_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::shared_ptr<const ServiceList> list_;  // null while closed; guarded by mutex_
};

}  // namespace

Registry::Registry(std::unique_ptr<NamingClient> client, std::string group)
    : client_(std::move(client)), group_(std::move(group)) {}

// Ends the client, and with it the poll thread, while the cache and mutexes that onPush uses still
// exist.
Registry::~Registry() { client_.reset(); }

base::Error Registry::Register(const ServiceInfo& service) {
  HostPort addr = parseAddr(service.Addr);
  // Port 0 covers a malformed address as well as a literal ":0"; nothing is sent for either.
  if (addr.port == 0) return StackError::New(fmt::format("invalid service addr[{}]", service.Addr));
  RegisterInstanceParam param;
  param.ip = addr.host;
  param.port = addr.port;
  param.weight = kWeight;
  param.enable = true;
  param.healthy = true;
  param.ephemeral = true;
  param.cluster_name = cluster_;
  param.group_name = group_;
  param.service_name = service.Name;
  base::Result<bool> registered = client_->RegisterInstance(param);
  if (!registered.ok()) return registered.error;
  // The exchange can succeed with an answer other than "ok"; callers of Register see that as an
  // error too.
  if (!registered.value) return StackError::New("failed to register service");
  return {};
}

base::Error Registry::Deregister(const ServiceInfo& service) {
  HostPort addr = parseAddr(service.Addr);
  if (addr.port == 0) return StackError::New(fmt::format("invalid service addr[{}]", service.Addr));
  // Cluster, group, name and ephemeral repeat what Register sent, so that both calls mean the same
  // instance.
  DeregisterInstanceParam param;
  param.ip = addr.host;
  param.port = addr.port;
  param.cluster = cluster_;
  param.group_name = group_;
  param.service_name = service.Name;
  param.ephemeral = true;
  base::Result<bool> deregistered = client_->DeregisterInstance(param);
  if (!deregistered.ok()) return deregistered.error;
  if (!deregistered.value) return StackError::New("failed to deregister service");
  return {};
}

std::vector<ServiceInfo> Registry::GetServices(const std::string& name) {
  std::shared_ptr<const getServicesFunc> cached;
  {
    std::shared_lock lock(cache_mutex_);
    if (auto it = localCache_.find(name); it != localCache_.end()) cached = it->second;
  }
  // Called after the lock is released: a waiting function blocks until another thread finishes its
  // selection, and that thread needs cache_mutex_ to store the result.
  if (cached) return *(*cached)();

  auto lookup = std::make_shared<FirstLookup>();
  auto waiting = std::make_shared<const getServicesFunc>([lookup] { return lookup->Wait(); });
  {
    std::lock_guard lock(cache_mutex_);
    // Two threads can both miss above. The one whose entry goes in makes the selection; the other
    // finds that entry and waits on it, so one request serves both.
    auto [it, stored] = localCache_.try_emplace(name, waiting);
    if (!stored) cached = it->second;
  }
  if (cached) return *(*cached)();

  SelectInstancesParam param;
  param.service_name = name;
  param.clusters = {cluster_};
  param.group_name = group_;
  param.healthy_only = true;
  base::Result<std::vector<Instance>> selected = client_->SelectInstances(param);
  // An empty service is recognised by the error's text and counts as an answer: it is cached and
  // subscribed to, so instances that appear later are pushed.
  if (!selected.ok() && selected.error.text() != kInstanceListEmpty) {
    GetLogger().Errorf("failed to select instances: {}", selected.error.text());
    // Whoever waits on this lookup gets an empty list, and the next lookup selects again.
    lookup->Open(emptyList());
    std::lock_guard lock(cache_mutex_);
    // Removes the entry only if it is still this lookup's own.
    if (auto it = localCache_.find(name); it != localCache_.end() && it->second == waiting) {
      localCache_.erase(it);
    }
    return {};
  }

  std::shared_ptr<const ServiceList> list =
      selected.ok() ? serviceInfos(name, selected.value) : emptyList();
  lookup->Open(list);
  // Stored before subscribing, because the other order could overwrite a newer pushed list with
  // this older one. A change between selection and subscription is not lost, as the first
  // successful poll reports the whole list.
  store(name, list);
  subscribe(name);
  return *list;
}

void Registry::store(const std::string& name, std::shared_ptr<const ServiceList> list) {
  // Readers copy the shared pointer under the lock, so an answer replaced here lives on until
  // their calls are done.
  auto answer = std::make_shared<const getServicesFunc>(returning(std::move(list)));
  std::lock_guard lock(cache_mutex_);
  localCache_[name] = std::move(answer);
}

void Registry::subscribe(const std::string& name) {
  auto param = std::make_shared<SubscribeParam>();
  param->service_name = name;
  param->clusters = {cluster_};
  param->group_name = group_;
  param->callback = [this, name](const std::vector<Instance>& services, const base::Error&) {
    onPush(name, services);
  };
  {
    std::lock_guard lock(subscribe_mutex_);
    // Keeps the very pointer given to Subscribe, since Unsubscribe finds a subscription by its
    // address.
    subscribeParams_.push_back(param);
  }
  if (base::Error err = client_->Subscribe(param)) {
    GetLogger().Errorf("failed to subscribe serivce[{}]: {}", name, err.text());
  }
}

void Registry::onPush(const std::string& name, const std::vector<Instance>& services) {
  store(name, services.empty() ? emptyList() : serviceInfos(name, services));
}

void Registry::Stop() {
  std::vector<std::shared_ptr<const SubscribeParam>> subscriptions;
  {
    std::lock_guard lock(subscribe_mutex_);
    // Copied so that the mutex is not held while Unsubscribe waits for a callback that is still
    // running.
    subscriptions = subscribeParams_;
  }
  for (const auto& param : subscriptions) {
    if (base::Error err = client_->Unsubscribe(param)) {
      GetLogger().Errorf("failed to unsubscribe serivce[{}]: {}", param->service_name, err.text());
    }
  }
}

base::Result<std::shared_ptr<Registry>> NewRegistry(ClientConfig config,
                                                    std::vector<ServerConfig> servers,
                                                    std::string group) {
  base::Result<std::unique_ptr<NamingClient>> client =
      NamingClient::Create(std::move(config), std::move(servers));
  if (!client.ok()) return client.error;
  return std::make_shared<Registry>(std::move(client.value), std::move(group));
}

base::Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(
    const std::string& namespaceId, const std::string& ip, uint64_t port,
    const std::string& scheme, const std::string& ca_file) {
  ClientConfig config;
  config.timeout = std::chrono::milliseconds(10000);
  config.listen_interval = std::chrono::milliseconds(30000);
  config.beat_interval = std::chrono::milliseconds(0);
  config.namespace_id = namespaceId;
  config.update_cache_when_empty = true;
  config.ca_file = ca_file;
  return NewRegistry(std::move(config),
                     {ServerConfig{ip, port, "/nacos", scheme.empty() ? "http" : scheme}});
}

}  // namespace tarvel::nacos
