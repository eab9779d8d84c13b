#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record_decoder.h"

namespace apollo {

// One entry of a notifications request or reply.
struct notification {
  std::string NamespaceName;
  int64_t NotificationID = 0;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("NamespaceName", &notification::NamespaceName, "json:namespaceName"),
        base::Field("NotificationID", &notification::NotificationID, "json:notificationId"),
    };
  }
};

// The notifications of a reply body: a JSON array of notification objects, other keys
// ignored. Anything else is an error.
base::Result<std::vector<notification>> parseNotifications(std::string_view body);

// The last handled notification id of each namespace.
//
// Thread-safe.
class notificatonRepo {
 public:
  // Stores or replaces the id of `namespace_name`.
  void setNotificationID(const std::string& namespace_name, int64_t id);

  // The request text: a compact JSON array of {"namespaceName","notificationId"} objects, an
  // empty name or a zero id left out, e.g. [{"namespaceName":"server.yaml","notificationId":-1}];
  // "null" when the repository is empty.
  std::string toString() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> notifications_;  // guarded by mutex_
};

}  // namespace apollo
