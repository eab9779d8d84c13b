#include "apollo/client.h"

#include <fmt/format.h>

#include <cstdio>

#include "apollo/common.h"
#include "apollo/document.h"
#include "apollo/dump_file.h"
#include "apollo/metrics.h"

namespace apollo {
namespace {

// Whether the document of a fetched release parses; a properties namespace always does.
bool documentParses(const result& reply) {
  // Missing or empty content counts as parsing, in line with decodeTree, which skips it without an
  // error.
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
          timings.notificationTimeout,
          conf_->EnableLocalCache ? std::optional(timings.startTimeout) : std::nullopt)) {}

Client::~Client() {
  Stop();
  std::lock_guard lock(listeners_mutex_);
  // Only a listener that destroyed its own client is left; it no longer touches the client.
  for (std::thread& listener : listeners_) listener.detach();
}

base::Error Client::Start(StartDump dump) {
  {
    std::lock_guard lock(accepted_mutex_);
    dumpHeld_ = dump == StartDump::kOnceAccepted;
  }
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
    checkedChan_.reset();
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

void Client::OnCheckedConfigChange(CheckedChangeCallback callback) {
  ChangeQueuePtr queue;
  {
    std::lock_guard lock(queue_mutex_);
    if (!checkedChan_) checkedChan_ = std::make_shared<ChangeQueue>();
    queue = checkedChan_;
  }
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace_back(
      [queue, verdict = verdict_, callback = std::move(callback), stop = stop_.get_token()] {
        while (std::optional<ChangeEvent> event = queue->Take(stop)) {
          verdict->Give(callback(*event));
        }
      });
}

void Client::verdictSlot::Reset() {
  std::lock_guard lock(mutex_);
  verdict_.reset();
}

void Client::verdictSlot::Give(base::Error verdict) {
  std::lock_guard lock(mutex_);
  verdict_ = std::move(verdict);
  given_.notify_all();
}

std::optional<base::Error> Client::verdictSlot::Await(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  given_.wait(lock, stop, [this] { return verdict_.has_value(); });
  return verdict_;
}

std::string Client::GetStringValueWithNameSpace(const std::string& namespace_name,
                                                const std::string& key,
                                                const std::string& fallback) {
  // An empty value yields the fallback just as an absent key does. Asking for an unknown namespace
  // also creates its empty store.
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
  if (err.ok() || !conf_->EnableLocalCache) return err;
  const std::string dump_file = getDumpFileName();
  fmt::print("apollo: the configuration centre failed at start ({}); loading the local dump {}\n",
             err.text(), dump_file);
  std::fflush(stdout);
  if (base::Error load_err = loadLocal(dump_file)) return neitherCentreNorDump(err, load_err);
  return {};
}

base::Error Client::loadLocal(const std::string& name) {
  base::Error err = caches_.load(name);
  std::lock_guard lock(accepted_mutex_);
  accepted_ = caches_.snapshot();
  return err;
}

base::Error Client::dump(const std::string& name) const { return writeDump(name, accepted_); }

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
  auto fetched = sync(namespace_name);
  if (!fetched.ok()) return fetched.error;
  if (!fetched.value) return base::Error();
  applied& release = *fetched.value;
  bool accepted = release.readable;
  if (release.event) {
    accepted = deliveryChangeEvent(std::move(*release.event)) && accepted;
  } else if (conf_->EnableLocalCache) {
    // The same items as before: accepted when those were (not when they were refused).
    accepted = accepted && isAccepted(release.namespace_name);
  }
  if (accepted && conf_->EnableLocalCache) accept(release.namespace_name);
  return base::Error();
}

base::Result<std::optional<Client::applied>> Client::sync(const std::string& namespace_name) {
  std::string url = configURL(*conf_, namespace_name, getReleaseKey(namespace_name));
  auto answer = requester_->request(url, {});
  if (!answer.ok()) return answer.error;
  if (!answer.value.body) return std::optional<applied>();
  auto tree = parseJSON(*answer.value.body);
  if (!tree.ok()) return tree.error;
  result reply;
  if (auto err = base::Decode(tree.value, "json", reply)) return err;
  if (!isWatched(*conf_, reply.NamespaceName)) {
    return base::Error::Format("configs: the answer for {:?} is for namespace {:?}, not watched",
                               namespace_name, reply.NamespaceName);
  }
  return std::optional<applied>(handleResult(reply));
}

Client::applied Client::handleResult(const result& reply) {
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
  applied release{reply.NamespaceName, std::nullopt, documentParses(reply)};
  RecordConfigUpdate(reply.NamespaceName, release.readable);
  if (!event.Changes.empty()) release.event = std::move(event);
  return release;
}

bool Client::deliveryChangeEvent(ChangeEvent event) {
  ChangeQueuePtr queue, checked;
  {
    std::lock_guard lock(queue_mutex_);
    queue = updateChan_;
    checked = checkedChan_;
  }
  if (checked) {
    verdict_->Reset();
    if (!checked->Put(std::move(event), stop_.get_token())) return false;
    std::optional<base::Error> verdict = verdict_->Await(stop_.get_token());
    return verdict && verdict->ok();
  }
  if (queue) queue->Put(std::move(event), stop_.get_token());
  return true;
}

bool Client::isAccepted(const std::string& namespace_name) {
  const std::map<std::string, std::string> items = mustGetCache(namespace_name)->dump();
  std::lock_guard lock(accepted_mutex_);
  auto it = accepted_.find(namespace_name);
  return it == accepted_.end() ? items.empty() : it->second == items;
}

void Client::accept(const std::string& namespace_name) {
  std::map<std::string, std::string> items = mustGetCache(namespace_name)->dump();
  std::lock_guard lock(accepted_mutex_);
  accepted_[namespace_name] = std::move(items);
  if (!dumpHeld_) recordDump();
}

void Client::AcceptStartRelease() {
  std::lock_guard lock(accepted_mutex_);
  if (!std::exchange(dumpHeld_, false) || !conf_->EnableLocalCache) return;
  recordDump();
}

void Client::recordDump() {
  // A dump that cannot be written leaves the previous one in place; the next release retries.
  dumpWrites_.Record(dump(getDumpFileName()));
}

CachePtr Client::mustGetCache(const std::string& namespace_name) {
  return caches_.mustGetCache(namespace_name);
}

ClientPtr NewClient(ConfPtr conf, ClientTimings timings) {
  return std::make_shared<Client>(std::move(conf), timings);
}

}  // namespace apollo
