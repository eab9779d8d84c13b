#include "apollo/notification.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "apollo/document.h"
#include "base/record_decoder.h"

namespace apollo {
namespace {

// A reply entry as sent. The id is kept as parsed, since the record decoder would cut a
// fraction to its whole part where the id must be an integer as written.
struct sentNotification {
  std::string NamespaceName;
  base::Tree NotificationID;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("NamespaceName", &sentNotification::NamespaceName, "json:namespaceName"),
        base::Field("NotificationID", &sentNotification::NotificationID, "json:notificationId"),
    };
  }
};

// The id of entry `index`: an integer literal within the signed 64-bit range; 0 when absent.
// A JSON integer past that range is parsed as unsigned, and a fraction or exponent form as
// floating point: both are refused, as is every other kind.
base::Result<int64_t> notificationID(const base::Tree& id, size_t index) {
  std::string refusal;
  switch (id.kind()) {
    case base::Tree::Kind::kNull:
      return int64_t{0};
    case base::Tree::Kind::kInt:
      return id.as_int();
    case base::Tree::Kind::kUint:
      refusal = fmt::format("{} is out of the signed 64-bit range", id.as_uint());
      break;
    case base::Tree::Kind::kDouble:
      refusal = fmt::format("expected integer, got {}", id.as_double());
      break;
    default:
      refusal = fmt::format("expected integer, got {}", base::KindName(id.kind()));
      break;
  }
  return base::Error::Format("notifications: '[{}].notificationId' {}", index, refusal);
}

}  // namespace

base::Result<std::vector<notification>> parseNotifications(std::string_view body) {
  auto tree = parseJSON(body);
  if (!tree.ok()) return tree.error;
  std::vector<sentNotification> sent;
  if (auto err = base::Decode(tree.value, "json", sent)) return err;
  std::vector<notification> notifications;
  notifications.reserve(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    base::Result<int64_t> id = notificationID(sent[i].NotificationID, i);
    if (!id.ok()) return id.error;
    notifications.push_back({std::move(sent[i].NamespaceName), id.value});
  }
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
