#include "tools/devstack/apollo/config_service.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace devstack {
namespace {

using nlohmann::json;

constexpr const char* kJSON = "application/json;charset=UTF-8";

bool isStructured(const std::string& name) {
  for (const char* suffix : {".yaml", ".yml", ".json", ".xml", ".txt"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// Strips "\r" too, so that text with CRLF line ends parses the same; getline has already taken the
// "\n".
std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\f");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\f");
  return std::string(text.substr(begin, end - begin + 1));
}

bool fromLoopback(const httplib::Request& req) {
  return req.remote_addr.starts_with("127.") || req.remote_addr == "::1" ||
         req.remote_addr == "::ffff:127.0.0.1";
}

}  // namespace

std::map<std::string, std::string> parseProperties(const std::string& text) {
  std::map<std::string, std::string> items;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string entry = trim(line);
    if (entry.empty() || entry[0] == '#' || entry[0] == '!') continue;
    size_t separator = entry.find_first_of("=:");
    if (separator == std::string::npos) {
      items[entry] = "";
      continue;
    }
    items[trim(std::string_view(entry).substr(0, separator))] =
        trim(std::string_view(entry).substr(separator + 1));
  }
  return items;
}

ConfigService::ConfigService(ConfigServiceOptions options)
    : options_(std::move(options)), random_(std::random_device{}()) {}

void ConfigService::Register(httplib::Server& server) {
  server.Get("/notifications/v2", [this](const httplib::Request& req, httplib::Response& res) {
    notifications(req, res);
  });
  server.Get(R"(/configs/([^/]+)/([^/]+)/(.+))",
             [this](const httplib::Request& req, httplib::Response& res) { configs(req, res); });

  auto admin = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      if (!fromLoopback(req)) {
        res.status = 403;
        res.set_content("admin routes answer loopback peers only\n", "text/plain");
        return;
      }
      handler(req, res);
    };
  };
  server.Put(R"(/admin/namespaces/(.+))",
             admin([this](const httplib::Request& req, httplib::Response& res) {
               Publish(req.matches[1], req.body);
               res.set_content("published\n", "text/plain");
             }));
  server.Get(R"(/admin/namespaces/(.+))",
             admin([this](const httplib::Request& req, httplib::Response& res) {
               std::optional<std::string> text = Published(req.matches[1]);
               if (!text) {
                 res.status = 404;
                 return;
               }
               res.set_content(*text, "text/plain");
             }));
  server.Delete(R"(/admin/namespaces/(.+))",
                admin([this](const httplib::Request& req, httplib::Response& res) {
                  if (!Withdraw(req.matches[1])) res.status = 404;
                }));
  server.Post("/admin/reload", admin([this](const httplib::Request&, httplib::Response& res) {
                if (auto err = Reload()) {
                  res.status = 500;
                  res.set_content(err.text() + "\n", "text/plain");
                }
              }));
  server.Post("/admin/faults", admin([this](const httplib::Request& req, httplib::Response& res) {
                const bool notifications = req.has_param("notifications");
                int value = 0;
                try {
                  value =
                      std::stoi(req.get_param_value(notifications ? "notifications" : "configs"));
                } catch (const std::exception&) {
                  res.status = 400;
                  return;
                }
                if (notifications) {
                  FailNotifications(value);
                } else {
                  BreakConfigs(value);
                }
              }));
}

void ConfigService::Publish(const std::string& name, const std::string& text,
                            const std::string& release_key) {
  std::lock_guard lock(mutex_);
  from_dir_.erase(name);
  publishLocked(name, text, release_key);
}

std::optional<std::string> ConfigService::Published(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = releases_.find(name);
  if (it == releases_.end()) return std::nullopt;
  return it->second.text;
}

bool ConfigService::Withdraw(const std::string& name) {
  std::lock_guard lock(mutex_);
  from_dir_.erase(name);
  // Held polls are not woken, since a missing release never counts as changed. last_id_ stays, so
  // publishing the name again still gives a larger id than clients have seen.
  return releases_.erase(name) > 0;
}

// Reads every file before taking the mutex, so that disk reads hold up no request and a reported
// read error leaves the releases as they were. The changes then happen under one lock, so no
// request sees half of them.
base::Error ConfigService::Reload() {
  if (options_.dir.empty()) return base::Error();
  std::map<std::string, std::string> texts;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options_.dir, ec)) {
    std::string file = entry.path().filename().string();
    if (file.starts_with(".") || !entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened stops the reload here. An empty file passes, because inserting
    // nothing marks only `text` as failed, and is published as empty text.
    if (!in) return base::Error::Format("read {}", entry.path().string());
    std::string name = file.ends_with(".properties") ? file.substr(0, file.size() - 11) : file;
    texts[name] = text.str();
  }
  if (ec) return base::Error::Format("read {}: {}", options_.dir, ec.message());

  std::lock_guard lock(mutex_);
  for (auto it = from_dir_.begin(); it != from_dir_.end();) {
    if (texts.contains(*it)) {
      ++it;
    } else {
      releases_.erase(*it);
      it = from_dir_.erase(it);
    }
  }
  for (const auto& [name, text] : texts) {
    auto it = releases_.find(name);
    // Unchanged text keeps its key and id, so clients are not told of a change that is none.
    if (it != releases_.end() && it->second.text == text) continue;
    from_dir_.insert(name);
    publishLocked(name, text);
  }
  return base::Error();
}

void ConfigService::BreakConfigs(int count) {
  std::lock_guard lock(mutex_);
  // Replaces what was left of an earlier count rather than adding to it; 0 ends the faults.
  broken_configs_ = count;
}

void ConfigService::FailNotifications(int status) {
  std::lock_guard lock(mutex_);
  failing_notifications_ = status;
}

void ConfigService::AnnounceUnwatched(bool on) {
  std::lock_guard lock(mutex_);
  announce_unwatched_ = on;
  published_.notify_all();
}

int ConfigService::ConfigsAsked(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = configs_asked_.find(name);
  return it == configs_asked_.end() ? 0 : it->second;
}

void ConfigService::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a poll between its test of the flag and its wait cannot miss
    // the wake-up.
    shut_down_ = true;
  }
  published_.notify_all();
}

bool ConfigService::serves(const std::string& app_id, const std::string& cluster) const {
  return (options_.app_id.empty() || app_id == options_.app_id) &&
         (options_.cluster.empty() || cluster == options_.cluster);
}

void ConfigService::publishLocked(const std::string& name, const std::string& text,
                                  const std::string& release_key) {
  Release release;
  release.text = text;
  if (isStructured(name)) {
    release.configurations["content"] = text;
  } else {
    release.configurations = parseProperties(text);
  }
  release.release_key = release_key.empty() ? newReleaseKey() : release_key;
  release.notification_id = ++last_id_;
  releases_[name] = std::move(release);
  published_.notify_all();
}

// Joins the UTC time, to the second, with 64 random bits as 16 hex digits, which tell apart
// releases made within one second. The caller holds mutex_, as random_ changes with each use.
std::string ConfigService::newReleaseKey() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:%Y%m%d%H%M%S}-{:016x}", utc, random_());
}

void ConfigService::notifications(const httplib::Request& req, httplib::Response& res) {
  holdBack();
  {
    std::lock_guard lock(mutex_);
    if (failing_notifications_ != 0) {
      res.status = failing_notifications_;
      if (res.status / 100 == 3) {
        res.set_header("Location", "/elsewhere");
      } else if (res.status == 200) {
        res.set_content("<html>not a notification list</html>", "text/html");
      } else {
        res.set_content("failing on purpose\n", "text/plain");
      }
      return;
    }
  }
  json sent = json::parse(req.get_param_value("notifications"), nullptr, false);
  std::map<std::string, int64_t> watched;  // name as sent -> id as sent
  if (sent.is_array()) {
    for (const json& entry : sent) {
      if (!entry.is_object() || !entry.contains("namespaceName") ||
          !entry["namespaceName"].is_string()) {
        watched.clear();
        break;
      }
      const json& id = entry.contains("notificationId") ? entry["notificationId"] : json(0);
      if (!id.is_number_integer()) {
        watched.clear();
        break;
      }
      std::string name = entry["namespaceName"].get<std::string>();
      if (!name.empty()) watched[name] = id.get<int64_t>();
    }
  }
  if (watched.empty()) {
    res.status = 400;
    res.set_content("invalid format of notifications\n", "text/plain");
    return;
  }
  std::string app_id = req.get_param_value("appId");
  std::string cluster = req.get_param_value("cluster");
  bool served = serves(app_id, cluster);

  auto deadline = std::chrono::steady_clock::now() + options_.hold;
  std::unique_lock lock(mutex_);
  while (true) {
    json changed = json::array();
    auto announce = [&](const std::string& name, int64_t now_id) {
      changed.push_back(
          {{"namespaceName", name},
           {"notificationId", now_id},
           {"messages", {{"details", {{app_id + "+" + cluster + "+" + name, now_id}}}}}});
    };
    for (const auto& [name, id] : watched) {
      auto it = releases_.find(name);
      if (!served || it == releases_.end() || it->second.notification_id <= id) continue;
      announce(name, it->second.notification_id);
    }
    for (const auto& [name, release] : releases_) {
      if (served && announce_unwatched_ && !watched.contains(name)) {
        announce(name, release.notification_id);
      }
    }
    if (!changed.empty()) {
      res.set_content(changed.dump(-1, ' ', false, json::error_handler_t::replace), kJSON);
      return;
    }
    if (shut_down_ || published_.wait_until(lock, deadline) == std::cv_status::timeout) {
      res.status = 304;
      return;
    }
  }
}

// Publishes wake this wait too, as it shares the condition variable; the predicate sends it back
// to sleep until the delay is over. Call it without holding mutex_, which it locks itself.
void ConfigService::holdBack() {
  if (options_.delay <= std::chrono::milliseconds::zero()) return;
  std::unique_lock lock(mutex_);
  published_.wait_for(lock, options_.delay, [this] { return shut_down_; });
}

void ConfigService::configs(const httplib::Request& req, httplib::Response& res) {
  holdBack();
  std::string app_id = req.matches[1];
  std::string cluster = req.matches[2];
  std::string name = req.matches[3];
  std::lock_guard lock(mutex_);
  ++configs_asked_[name];
  auto it = releases_.find(name);
  if (!serves(app_id, cluster) || it == releases_.end()) {
    res.status = 404;
    return;
  }
  const Release& release = it->second;
  if (req.get_param_value("releaseKey") == release.release_key) {
    res.status = 304;
    return;
  }
  if (broken_configs_ > 0) {
    --broken_configs_;
    res.set_content("{\"namespaceName\":", kJSON);
    return;
  }
  json reply = {{"appId", app_id},
                {"cluster", cluster},
                {"namespaceName", name},
                {"configurations", release.configurations},
                {"releaseKey", release.release_key}};
  res.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace), kJSON);
}

}  // namespace devstack
