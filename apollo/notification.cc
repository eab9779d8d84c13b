#include "apollo/notification.h"

#include <nlohmann/json.hpp>

#include "apollo/document.h"

namespace apollo {

base::Result<std::vector<notification>> parseNotifications(std::string_view body) {
  auto tree = parseJSON(body);
  if (!tree.ok()) return tree.error;
  std::vector<notification> notifications;
  if (auto err = base::Decode(tree.value, "json", notifications)) return err;
  return notifications;
}

void notificatonRepo::setNotificationID(const std::string& namespace_name, int64_t id) {
  std::lock_guard lock(mutex_);
  notifications_[namespace_name] = id;
}

std::string notificatonRepo::toString() const {
  std::lock_guard lock(mutex_);
  if (notifications_.empty()) return "null";
  auto list = nlohmann::ordered_json::array();
  for (const auto& [name, id] : notifications_) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!name.empty()) entry["namespaceName"] = name;
    if (id != 0) entry["notificationId"] = id;
    list.push_back(std::move(entry));
  }
  // Names are bytes from the settings or the network; invalid UTF-8 is replaced, not thrown.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace apollo
