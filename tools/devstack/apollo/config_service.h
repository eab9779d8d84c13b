#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "base/error.h"

namespace devstack {

struct ConfigServiceOptions {
  std::string app_id;                     // the only application served; empty serves any
  std::string cluster;                    // the only cluster served; empty serves any
  std::chrono::milliseconds hold{60000};  // longest wait of a notifications request
  std::string dir;                        // namespace files, read by Reload; empty for none
  std::chrono::milliseconds delay{0};     // every notifications and configs answer waits this
                                          // long first, as a slow centre would
};

// A local stand-in for the Apollo configuration service: the notifications long poll and the
// configs call, answered as the real service answers them, over namespaces published here.
//
// Namespaces whose name ends in .yaml, .yml, .json, .xml or .txt are structured: their whole
// text is the one item "content". Any other namespace is a properties namespace, its text
// read as "key=value" (or "key: value") lines, "#" and "!" starting comments.
//
// Every publish gives the namespace a new release key and a new, larger notification id, and
// answers the held notification requests at once.
//
// Admin routes (answered to loopback peers only, 403 otherwise):
//   GET    /admin/namespaces/NAME   the text of the namespace's current release (404: none)
//   PUT    /admin/namespaces/NAME   publish the body as the namespace's new release
//   DELETE /admin/namespaces/NAME   withdraw the namespace (configs answers 404 again)
//   POST   /admin/reload            Reload
//   POST   /admin/faults?configs=N  the next N configs answers are 200 with a body that is not
//                                   JSON, to exercise a client's retry
//   POST   /admin/faults?notifications=STATUS
//                                   every notifications answer is STATUS (FailNotifications)
//
// Thread-safe.
class ConfigService {
 public:
  explicit ConfigService(ConfigServiceOptions options);

  // Adds the service's routes to `server`; the service must outlive its use by the server.
  void Register(httplib::Server& server);

  // Publishes `text` as the new release of `name`, under `release_key` (empty: a new key made
  // as the real service makes them).
  void Publish(const std::string& name, const std::string& text,
               const std::string& release_key = "");
  // The text of the current release of `name`; none when nothing is published under it.
  std::optional<std::string> Published(const std::string& name) const;
  // False when nothing was published under `name`.
  bool Withdraw(const std::string& name);

  // Publishes every file of the directory whose text is new or changed (the namespace is the
  // file name, a ".properties" suffix dropped; hidden files are skipped) and withdraws the
  // namespaces whose files are gone.
  base::Error Reload();

  void BreakConfigs(int count);
  // From now on every notifications request is answered at once with `status`, as a failing
  // centre would: a 3xx with a Location header, a 200 with a body that is not JSON, any other
  // with a line of text. 0: answered normally again.
  void FailNotifications(int status);

  // On: every notifications answer also names each published namespace the request does not
  // watch, at once, as a misbehaving centre would. Off by default.
  void AnnounceUnwatched(bool on);

  // How many configs requests asked for namespace `name`.
  int ConfigsAsked(const std::string& name) const;

  // Answers every held notification request now (with 304) and every later one at once.
  void Shutdown();

 private:
  struct Release {
    std::map<std::string, std::string> configurations;
    std::string text;
    std::string release_key;
    int64_t notification_id = 0;
  };

  bool serves(const std::string& app_id, const std::string& cluster) const;
  // Waits out options_.delay, or less once the service shuts down.
  void holdBack();
  void publishLocked(const std::string& name, const std::string& text,
                     const std::string& release_key = "");
  std::string newReleaseKey();
  void notifications(const httplib::Request& req, httplib::Response& res);
  void configs(const httplib::Request& req, httplib::Response& res);

  const ConfigServiceOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable published_;
  std::map<std::string, Release> releases_;  // guarded by mutex_
  std::set<std::string> from_dir_;           // guarded by mutex_
  int64_t last_id_ = 0;                      // guarded by mutex_
  int broken_configs_ = 0;                   // guarded by mutex_
  int failing_notifications_ = 0;            // guarded by mutex_
  bool announce_unwatched_ = false;          // guarded by mutex_
  std::map<std::string, int> configs_asked_;  // guarded by mutex_
  bool shut_down_ = false;                   // guarded by mutex_
  std::mt19937_64 random_;                   // guarded by mutex_
};

// The items of a properties text.
std::map<std::string, std::string> parseProperties(const std::string& text);

}  // namespace devstack
