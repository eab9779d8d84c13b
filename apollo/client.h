#pragma once

#include <chrono>
#include <condition_variable>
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
// A change callback that may refuse the release it is told of; an error is its refusal.
using CheckedChangeCallback = std::function<base::Error(const ChangeEvent&)>;

// The pauses and time limits of a client; tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds pollInterval{2000};  // between two notification polls
  std::chrono::milliseconds notificationTimeout{kNotificationTimeout};  // one notifications request
  std::chrono::milliseconds configTimeout{2000};                        // one configs request
  // The first notifications request when the local dump is enabled: a centre that gives no
  // answer within it fails the start over to the dump.
  std::chrono::milliseconds startTimeout{5000};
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
// Each fetched release updates the caches, and its differences go as a ChangeEvent to whoever
// takes them from the update queue. The local dump, when enabled, holds the last accepted
// release of each namespace: one whose document parses and that no checked listener
// (OnCheckedConfigChange) refused; a refused release stays in the caches (lookups and
// Unmarshal see what the centre has) but not in the dump, so that a start without the centre
// starts from what was last accepted.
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

  // How Start writes the local dump.
  enum class StartDump {
    kAtOnce,        // every release accepted is written as it comes
    kOnceAccepted,  // nothing is written until AcceptStartRelease
  };

  // Fetches what the centre reports, then starts polling. When the local dump is enabled, a
  // failed start-up poll (no answer within ClientTimings::startTimeout, a status other than 200
  // and 304, an answer that does not decode, a release that cannot be fetched) loads the dump
  // instead, with one line on standard output that says why. On error nothing is started. The
  // dump file is ".<AppID>_<Cluster>" in dumpDirectory() (see dump_file.h).
  // With StartDump::kOnceAccepted the dump is held back until AcceptStartRelease, for a caller
  // that judges the start-up content and gives up when it refuses it: the dump then keeps the
  // release accepted before.
  base::Error Start(StartDump dump = StartDump::kAtOnce);

  // The caller accepts the content Start(StartDump::kOnceAccepted) gave: writes the dump held
  // back (with what was accepted since), and the dump follows each accepted release from now
  // on.
  void AcceptStartRelease();

  // Stops polling and delivery, forgets the update queue and joins every thread. Always
  // succeeds; idempotent. May be called from a change callback.
  base::Error Stop();

  // The update queue, made on first call. Change events are dropped while there is none.
  ChangeQueuePtr WatchUpdate();

  // Starts a listening thread that calls `callback` with each change event, one at a time, in
  // the order they were produced; with several listeners each event goes to one of them.
  // While a callback runs the poller waits to hand over the next event.
  void OnConfigChange(ChangeCallback callback);

  // OnConfigChange for a listener that judges each release: an error returned by `callback`
  // refuses the release, which then stays out of the local dump. The poller waits for the
  // verdict before it goes on (a verdict not given before Stop counts as a refusal). While a
  // checked listener exists, every event goes to the checked listeners, one event at a time.
  void OnCheckedConfigChange(CheckedChangeCallback callback);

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
  // A fetched release, applied to the caches.
  struct applied {
    std::string namespace_name;
    std::optional<ChangeEvent> event;  // none when no item changed
    bool readable = true;              // whether its document parses
  };

  // The verdict on the one event a checked listener has taken.
  class verdictSlot {
   public:
    void Reset();
    void Give(base::Error verdict);
    // The verdict, or none when `stop` comes first.
    std::optional<base::Error> Await(std::stop_token stop);

   private:
    std::mutex mutex_;
    std::condition_variable_any given_;
    std::optional<base::Error> verdict_;  // guarded by mutex_
  };

  base::Error preload();
  // Loads the dump file into the caches, and takes its content as accepted.
  base::Error loadLocal(const std::string& name);
  // Writes the accepted content to the dump file. REQUIRES: accepted_mutex_.
  base::Error dump(const std::string& name) const;
  // Writes the dump of what was accepted, reporting a failure once (dumpWrites_).
  void recordDump();
  // The dump file's name; every use of it goes through here.
  std::string getDumpFileName() const;
  std::string getReleaseKey(const std::string& namespace_name) const;
  void setReleaseKey(const std::string& namespace_name, std::string key);
  base::Error handleNamespaceUpdate(const std::string& namespace_name);
  // The release fetched and applied; none when there was nothing to fetch (304, 404).
  base::Result<std::optional<applied>> sync(const std::string& namespace_name);
  applied handleResult(const result& reply);
  // Hands `event` over; false when a checked listener refused it (or Stop came first).
  bool deliveryChangeEvent(ChangeEvent event);
  // Whether the cached items of `namespace_name` are those last accepted.
  bool isAccepted(const std::string& namespace_name);
  // Takes the cached items of `namespace_name` as accepted, and writes the dump.
  void accept(const std::string& namespace_name);
  CachePtr mustGetCache(const std::string& namespace_name);

  // Constant after construction.
  const ConfPtr conf_;
  const RequesterPtr requester_;

  namespaceCache caches_;
  cache releaseKeyRepo_;
  dumpWriteReport dumpWrites_;
  std::stop_source stop_;

  std::mutex queue_mutex_;
  ChangeQueuePtr updateChan_;   // guarded by queue_mutex_
  ChangeQueuePtr checkedChan_;  // guarded by queue_mutex_; the checked listeners' queue
  // Shared with the checked listeners, which never hold the client.
  const std::shared_ptr<verdictSlot> verdict_ = std::make_shared<verdictSlot>();

  // With the local dump: what it holds. Written by the fetching thread only.
  mutable std::mutex accepted_mutex_;
  namespaceContent accepted_;  // guarded by accepted_mutex_
  bool dumpHeld_ = false;      // guarded by accepted_mutex_; see StartDump::kOnceAccepted

  std::mutex listeners_mutex_;
  std::vector<std::thread> listeners_;  // guarded by listeners_mutex_

  // Last: it is stopped and destroyed first, while everything its handler uses is alive.
  const PollerPtr longPoller_;
};

using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(ConfPtr conf, ClientTimings timings = {});

}  // namespace apollo
