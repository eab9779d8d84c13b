#include "apollo/client.h"

#include <fmt/format.h>

#include "apollo/common.h"
#include "apollo/document.h"
#include "apollo/dump_file.h"
#include "apollo/metrics.h"

namespace apollo {
namespace {

// Whether the document of a fetched release parses; a properties namespace always does.
bool documentParses(const result& reply) {
  if (documentKindOf(reply.NamespaceName) == DocumentKind::kProperties) return true;
  auto content = reply.Configurations.find("content");
  if (content == reply.Configurations.end() || content->second.empty()) return true;
  return parseNamespaceDocument(reply.NamespaceName, content->second).ok();
}

}  // namespace

Client::Client(ConfPtr conf, ClientTimings timings)
    : conf_(std::move(conf)),
      requester_(std::make_unique<httprequester>(timings.configTimeout, conf_->CAFile)),
      longPoller_(newLongPoller(
          conf_, timings.pollInterval,
          [this](const std::string& name) { return handleNamespaceUpdate(name); },
          timings.notificationTimeout)) {}

Client::~Client() {
  Stop();
  std::lock_guard lock(listeners_mutex_);
  // Only a listener that destroyed its own client is left; it no longer touches the client.
  for (std::thread& listener : listeners_) listener.detach();
}

base::Error Client::Start() {
  PrepareNamespaceMetrics(conf_->NameSpaceNames);
  if (auto err = preload()) return err;
  longPoller_->start();
  return base::Error();
}

base::Error Client::Stop() {
  // The client's stop signal goes first: the poller may be waiting to hand over an event.
  stop_.request_stop();
  longPoller_->stop();
  {
    std::lock_guard lock(queue_mutex_);
    updateChan_.reset();
  }
  std::vector<std::thread> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners.swap(listeners_);
  }
  for (std::thread& listener : listeners) {
    if (listener.get_id() == std::this_thread::get_id()) {
      std::lock_guard lock(listeners_mutex_);
      listeners_.push_back(std::move(listener));
    } else {
      listener.join();
    }
  }
  return base::Error();
}

ChangeQueuePtr Client::WatchUpdate() {
  std::lock_guard lock(queue_mutex_);
  if (!updateChan_) updateChan_ = std::make_shared<ChangeQueue>();
  return updateChan_;
}

void Client::OnConfigChange(ChangeCallback callback) {
  ChangeQueuePtr queue = WatchUpdate();
  std::lock_guard lock(listeners_mutex_);
  // The thread holds only its own copies, never the client.
  listeners_.emplace_back([queue, callback = std::move(callback), stop = stop_.get_token()] {
    while (std::optional<ChangeEvent> event = queue->Take(stop)) callback(*event);
  });
}

std::string Client::GetStringValueWithNameSpace(const std::string& namespace_name,
                                                const std::string& key,
                                                const std::string& fallback) {
  std::optional<std::string> value = mustGetCache(namespace_name)->get(key);
  return value && !value->empty() ? *value : fallback;
}

std::string Client::GetStringValue(const std::string& key, const std::string& fallback) {
  return GetStringValueWithNameSpace("application", key, fallback);
}

std::string Client::GetNameSpaceContent(const std::string& namespace_name,
                                        const std::string& fallback) {
  return GetStringValueWithNameSpace(namespace_name, "content", fallback);
}

std::vector<std::string> Client::GetAllKeys(const std::string& namespace_name) {
  std::vector<std::string> keys;
  for (auto& [key, value] : mustGetCache(namespace_name)->dump()) keys.push_back(key);
  return keys;
}

base::Error Client::preload() {
  base::Error err = longPoller_->preload();
  if (!err || !conf_->EnableLocalCache) return err;
  if (base::Error load_err = loadLocal(getDumpFileName())) {
    return neitherCentreNorDump(err, load_err);
  }
  return base::Error();
}

base::Error Client::loadLocal(const std::string& name) { return caches_.load(name); }

base::Error Client::dump(const std::string& name) const { return caches_.dump(name); }

std::string Client::getDumpFileName() const {
  return dumpFilePath(fmt::format(".{}_{}", conf_->AppID, conf_->Cluster));
}

std::string Client::getReleaseKey(const std::string& namespace_name) const {
  return releaseKeyRepo_.get(namespace_name).value_or("");
}

void Client::setReleaseKey(const std::string& namespace_name, std::string key) {
  releaseKeyRepo_.set(namespace_name, std::move(key));
}

base::Error Client::handleNamespaceUpdate(const std::string& namespace_name) {
  auto event = sync(namespace_name);
  if (!event.ok()) return event.error;
  if (event.value) deliveryChangeEvent(std::move(*event.value));
  return base::Error();
}

base::Result<std::optional<ChangeEvent>> Client::sync(const std::string& namespace_name) {
  std::string url = configURL(*conf_, namespace_name, getReleaseKey(namespace_name));
  auto body = requester_->request(url, {});
  if (!body.ok()) return body.error;
  if (!body.value) return std::optional<ChangeEvent>();
  auto tree = parseJSON(*body.value);
  if (!tree.ok()) return tree.error;
  result reply;
  if (auto err = base::Decode(tree.value, "json", reply)) return err;
  return handleResult(reply);
}

std::optional<ChangeEvent> Client::handleResult(const result& reply) {
  ChangeEvent event{reply.NamespaceName, {}};
  CachePtr store = mustGetCache(reply.NamespaceName);
  const std::map<std::string, std::string> old = store->dump();
  for (const auto& [key, value] : old) {
    if (!reply.Configurations.contains(key)) {
      store->remove(key);
      event.Changes.emplace(key, makeDeleteChange(value));
    }
  }
  for (const auto& [key, value] : reply.Configurations) {
    store->set(key, value);
    auto before = old.find(key);
    if (before == old.end()) {
      event.Changes.emplace(key, makeAddChange(value));
    } else if (before->second != value) {
      event.Changes.emplace(key, makeModifyChange(before->second, value));
    }
  }
  setReleaseKey(reply.NamespaceName, reply.ReleaseKey);
  RecordConfigUpdate(reply.NamespaceName, documentParses(reply));
  // A dump that cannot be written leaves the previous one in place; the next release retries.
  if (conf_->EnableLocalCache) dumpWrites_.Record(dump(getDumpFileName()));
  if (event.Changes.empty()) return std::nullopt;
  return event;
}

void Client::deliveryChangeEvent(ChangeEvent event) {
  ChangeQueuePtr queue;
  {
    std::lock_guard lock(queue_mutex_);
    queue = updateChan_;
  }
  if (queue) queue->Put(std::move(event), stop_.get_token());
}

CachePtr Client::mustGetCache(const std::string& namespace_name) {
  return caches_.mustGetCache(namespace_name);
}

ClientPtr NewClient(ConfPtr conf, ClientTimings timings) {
  return std::make_shared<Client>(std::move(conf), timings);
}

}  // namespace apollo
