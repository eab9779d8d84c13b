#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "apollo/cache.h"
#include "apollo/change.h"
#include "apollo/conf.h"
#include "apollo/dump_file.h"
#include "apollo/hand_over_queue.h"
#include "apollo/poller.h"
#include "apollo/request.h"
#include "base/error.h"
#include "base/record_decoder.h"

namespace apollo {

using ChangeQueue = HandOverQueue<ChangeEvent>;
using ChangeQueuePtr = std::shared_ptr<ChangeQueue>;
using ChangeCallback = std::function<void(const ChangeEvent&)>;

// The pauses and time limits of a client; tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds pollInterval{2000};  // between two notification polls
  std::chrono::milliseconds notificationTimeout{kNotificationTimeout};  // one notifications request
  std::chrono::milliseconds configTimeout{2000};                        // one configs request
};

// The reply of the configs endpoint.
struct result {
  std::string NamespaceName;
  std::map<std::string, std::string> Configurations;
  std::string ReleaseKey;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("NamespaceName", &result::NamespaceName, "json:namespaceName"),
        base::Field("Configurations", &result::Configurations, "json:configurations"),
        base::Field("ReleaseKey", &result::ReleaseKey, "json:releaseKey"),
    };
  }
};

// A client of the configuration centre.
//
// Start fetches every namespace that the centre reports, on the caller's thread, then a
// polling thread fetches each namespace again whenever the centre announces a new release.
// Each fetched release updates the caches (and the local dump when enabled), and its
// differences go as a ChangeEvent to whoever takes them from the update queue.
//
// The client owns its threads: the polling thread and one listening thread per
// OnConfigChange. Stop ends and joins all of them (a listener first finishes the callback it is
// in); destruction stops the client.
//
// Thread-safety: every method may be called from any thread. Lookups and Unmarshal keep
// working after Stop, on the last content.
class Client {
 public:
  // No network traffic, no threads. `conf` is shared and must not change afterwards.
  explicit Client(ConfPtr conf, ClientTimings timings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fetches what the centre reports (with the local dump as fallback when it is enabled and
  // the centre fails), then starts polling. On error nothing is started. The dump file is
  // ".<AppID>_<Cluster>" in dumpDirectory() (see dump_file.h).
  base::Error Start();

  // Stops polling and delivery, forgets the update queue and joins every thread. Always
  // succeeds; idempotent. May be called from a change callback.
  base::Error Stop();

  // The update queue, made on first call. Change events are dropped while there is none.
  ChangeQueuePtr WatchUpdate();

  // Starts a listening thread that calls `callback` with each change event, one at a time, in
  // the order they were produced; with several listeners each event goes to one of them.
  // While a callback runs the poller waits to hand over the next event.
  void OnConfigChange(ChangeCallback callback);

  // The item `key` of `namespace_name`, or `fallback` when it is missing or empty.
  std::string GetStringValueWithNameSpace(const std::string& namespace_name, const std::string& key,
                                          const std::string& fallback);
  // The same in the namespace "application".
  std::string GetStringValue(const std::string& key, const std::string& fallback);
  // The whole document of a structured namespace (its item "content"), or `fallback`.
  std::string GetNameSpaceContent(const std::string& namespace_name, const std::string& fallback);
  // Every key of the namespace, in no defined order.
  std::vector<std::string> GetAllKeys(const std::string& namespace_name);

  // Decodes every cached namespace into `*target` with the settings' tag name and
  // one-namespace mode (see namespaceCache::decode).
  template <typename T>
  base::Error Unmarshal(T* target) const {
    return caches_.decode(target, conf_->OneNamespaceMode, conf_->TagName);
  }

 private:
  base::Error preload();
  base::Error loadLocal(const std::string& name);
  base::Error dump(const std::string& name) const;
  std::string getDumpFileName() const;
  std::string getReleaseKey(const std::string& namespace_name) const;
  void setReleaseKey(const std::string& namespace_name, std::string key);
  base::Error handleNamespaceUpdate(const std::string& namespace_name);
  base::Result<std::optional<ChangeEvent>> sync(const std::string& namespace_name);
  std::optional<ChangeEvent> handleResult(const result& reply);
  void deliveryChangeEvent(ChangeEvent event);
  CachePtr mustGetCache(const std::string& namespace_name);

  // Constant after construction.
  const ConfPtr conf_;
  const RequesterPtr requester_;

  namespaceCache caches_;
  cache releaseKeyRepo_;
  dumpWriteReport dumpWrites_;
  std::stop_source stop_;

  std::mutex queue_mutex_;
  ChangeQueuePtr updateChan_;  // guarded by queue_mutex_

  std::mutex listeners_mutex_;
  std::vector<std::thread> listeners_;  // guarded by listeners_mutex_

  // Last: it is stopped and destroyed first, while everything its handler uses is alive.
  const PollerPtr longPoller_;
};

using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(ConfPtr conf, ClientTimings timings = {});

}  // namespace apollo
