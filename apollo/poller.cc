#include "apollo/poller.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>

#include "apollo/common.h"
#include "apollo/metrics.h"

namespace apollo {

using std::chrono::milliseconds;

longPoller::longPoller(ConfPtr conf, milliseconds interval, milliseconds request_timeout,
                       notificationHandler handler, std::optional<milliseconds> preload_timeout)
    : conf_(std::move(conf)),
      pollerInterval_(interval),
      requester_(std::make_unique<httprequester>(request_timeout, conf_->CAFile)),
      handler_(std::move(handler)),
      preloadTimeout_(preload_timeout) {
  for (const std::string& name : conf_->NameSpaceNames) notifications_.setNotificationID(name, -1);
}

longPoller::~longPoller() { stop(); }

base::Error longPoller::preload() { return pumpUpdates({}, preloadTimeout_); }

void longPoller::start() {
  std::lock_guard lock(task_mutex_);
  // A second start is a no-op, but after stop has joined, task_ is no longer joinable and a new
  // thread with a new stop token can begin.
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { watchUpdates(std::move(stop)); });
}

void longPoller::stop() {
  std::lock_guard lock(task_mutex_);
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

base::Result<std::vector<notification>> longPoller::poll(std::stop_token stop,
                                                         std::optional<milliseconds> limit) {
  auto answer =
      requester_->request(notificationURL(*conf_, notifications_.toString()), stop, limit);
  if (!answer.ok()) return answer.error;
  if (answer.value.status == 304) return std::vector<notification>();
  if (!answer.value.body) {
    return base::Error::Format("notifications: the configuration centre answered status {}",
                               answer.value.status);
  }
  return parseNotifications(*answer.value.body);
}

base::Error longPoller::pumpUpdates(std::stop_token stop, std::optional<milliseconds> limit) {
  auto notifications = poll(stop, limit);
  if (!notifications.ok()) {
    RecordPoll(PollResult::kError);
    return notifications.error;
  }
  std::vector<const notification*> watched;
  std::set<std::string_view> named;
  for (const notification& reported : notifications.value) {
    if (isWatched(*conf_, reported.NamespaceName)) {
      if (named.insert(reported.NamespaceName).second) watched.push_back(&reported);
      continue;
    }
    RecordIgnoredNotification();
    if (!ignoredReported_.exchange(true)) {
      fmt::print(
          "apollo: ignoring notifications of namespaces that are not watched, such as {:?}\n",
          reported.NamespaceName);
      std::fflush(stdout);
    }
  }
  // Only the namespaces watched make news.
  RecordPoll(watched.empty() ? PollResult::kUnchanged : PollResult::kChanged);
  base::Error last;
  for (const notification* reported : watched) {
    if (auto err = handler_(reported->NamespaceName)) {
      last = err;
      continue;
    }
    notifications_.setNotificationID(reported->NamespaceName, reported->NotificationID);
  }
  return last;
}

void longPoller::watchUpdates(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any timer;
  while (true) {
    {
      std::unique_lock lock(mutex);
      // Nothing notifies the timer and the predicate stays false, so the wait ends by timeout or
      // by a stop request, even one made before the wait began.
      timer.wait_for(lock, stop, pollerInterval_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // Errors are dropped: the namespaces concerned keep their ids and come back next time.
    pumpUpdates(stop);
  }
}

PollerPtr newLongPoller(ConfPtr conf, milliseconds interval, notificationHandler handler,
                        milliseconds request_timeout, std::optional<milliseconds> preload_timeout) {
  return std::make_unique<longPoller>(std::move(conf), interval, request_timeout,
                                      std::move(handler), preload_timeout);
}

}  // namespace apollo
