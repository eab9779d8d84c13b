#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace apollo {

// One entry of a notifications request or reply.
struct notification {
  std::string NamespaceName;
  int64_t NotificationID = 0;
};

// The notifications of a reply body: a JSON array of notification objects, other keys
// ignored. Anything else is an error, as is an id that is not an integer of the signed 64-bit
// range as written (7.9, 7.0, 1e3, 9223372036854775808, "7").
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
