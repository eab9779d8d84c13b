#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apollo/conf.h"
#include "apollo/notification.h"
#include "apollo/request.h"
#include "base/error.h"

namespace apollo {

// Called with each namespace that the centre reports as released anew; an error leaves the
// namespace's notification id where it was, so the next poll reports it again.
using notificationHandler = std::function<base::Error(const std::string& namespace_name)>;

// Follows the centre's release notifications.
class poller {
 public:
  virtual ~poller() = default;
  // One poll on the caller's thread; its error is returned: a failed exchange, an answer that
  // does not decode, a status other than 200 and 304 (a redirect too), or a handler's error.
  virtual base::Error preload() = 0;
  // Starts the polling thread and returns at once.
  virtual void start() = 0;
  // Stops the polling thread, aborting a poll in flight, and joins it.
  virtual void stop() = 0;
};

using PollerPtr = std::unique_ptr<poller>;

// Long-polls the notifications endpoint: after start, a pause of `interval`, a poll, and again a
// pause measured from the end of that poll (handler included). Polls never overlap.
//
// The handler runs on the polling thread (on the caller's during preload); while it blocks,
// polling pauses. The object owns its thread: stop() (or destruction) joins it, so the handler
// must return once whatever it waits for is stopped. start and stop may be called from any
// thread but the handler's.
class longPoller : public poller {
 public:
  // Every name of conf.NameSpaceNames starts at id -1; each poll may take up to
  // `request_timeout`, but the poll of preload at most `preload_timeout` when one is given (a
  // centre that holds the first poll without news then fails the start).
  longPoller(ConfPtr conf, std::chrono::milliseconds interval,
             std::chrono::milliseconds request_timeout, notificationHandler handler,
             std::optional<std::chrono::milliseconds> preload_timeout = {});
  ~longPoller() override;

  base::Error preload() override;
  void start() override;
  void stop() override;

  // One poll (within `limit`, none: the request time limit); every reported namespace is
  // handed to the handler in reply order, once however often the reply names it, and its id
  // is stored when the handler succeeds. A namespace that is not watched is ignored: not
  // handled, not stored, counted (apollo_notifications_ignored_total), and the first one
  // ignored is named in one line on standard output. Returns the poll's error, else the last
  // handler error.
  base::Error pumpUpdates(std::stop_token stop,
                          std::optional<std::chrono::milliseconds> limit = {});

 private:
  // The reported namespaces: none for 304, an error for any status but 200 and 304.
  base::Result<std::vector<notification>> poll(std::stop_token stop,
                                               std::optional<std::chrono::milliseconds> limit);
  void watchUpdates(std::stop_token stop);

  // Constant after construction.
  const ConfPtr conf_;
  const std::chrono::milliseconds pollerInterval_;
  const RequesterPtr requester_;
  const notificationHandler handler_;
  const std::optional<std::chrono::milliseconds> preloadTimeout_;

  notificatonRepo notifications_;
  std::atomic<bool> ignoredReported_{false};

  std::mutex task_mutex_;
  std::jthread task_;  // guarded by task_mutex_
};

// How long the centre may hold a notifications request, and some more.
inline constexpr std::chrono::milliseconds kNotificationTimeout{90000};

// A longPoller whose requests may take up to `request_timeout` (see longPoller).
PollerPtr newLongPoller(ConfPtr conf, std::chrono::milliseconds interval,
                        notificationHandler handler,
                        std::chrono::milliseconds request_timeout = kNotificationTimeout,
                        std::optional<std::chrono::milliseconds> preload_timeout = {});

}  // namespace apollo
