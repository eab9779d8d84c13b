#include "tools/devstack/nacos/naming_server.h"

#include <charconv>
#include <optional>
#include <sstream>

namespace devstack::nacos {
namespace {

using httplib::Request;
using httplib::Response;

constexpr char kDefaultNamespace[] = "public";
constexpr char kDefaultGroup[] = "DEFAULT_GROUP";
constexpr char kDefaultCluster[] = "DEFAULT";
constexpr int kClientBeatIntervalMs = 5000;
constexpr int kCodeOk = 10200;
constexpr int kCodeUnknownInstance = 20404;

// A request parameter that fails validation; answered with 400 and `message`.
struct BadParam {
  std::string message;
};

std::string param(const Request& req, const char* name, const std::string& fallback = "") {
  std::string value = req.get_param_value(name);
  return value.empty() ? fallback : value;
}

// The text `name` of the beat's JSON; `fallback` when it is missing or not a text.
std::string beatField(const nlohmann::json& beat, const char* name, const std::string& fallback) {
  auto it = beat.find(name);
  return it != beat.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<bool> parseBool(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Reads a boolean parameter; absent gives `fallback`.
bool boolParam(const Request& req, const char* name, bool fallback, std::optional<BadParam>& bad) {
  if (!req.has_param(name)) return fallback;
  std::optional<bool> value = parseBool(req.get_param_value(name));
  if (!value) bad = BadParam{std::string("Param '") + name + "' is not a boolean."};
  return value.value_or(fallback);
}

std::optional<int> parsePort(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// The instance a request names, from its parameters; `beat` (the beat route's JSON) fills in
// what the parameters leave out.
InstanceKey keyFrom(const Request& req, const nlohmann::json& beat, std::optional<BadParam>& bad) {
  InstanceKey key;
  key.namespace_id = param(req, "namespaceId", kDefaultNamespace);
  std::string service = param(req, "serviceName", beatField(beat, "serviceName", ""));
  key.group = param(req, "groupName", kDefaultGroup);
  if (size_t at = service.find("@@"); at != std::string::npos) {
    key.group = service.substr(0, at);
    service = service.substr(at + 2);
  }
  key.service = service;
  key.ip = param(req, "ip", beatField(beat, "ip", ""));
  key.cluster = param(req, "clusterName", beatField(beat, "cluster", kDefaultCluster));

  std::string port_text = req.get_param_value("port");
  if (port_text.empty() && beat.contains("port") && beat["port"].is_number_integer()) {
    port_text = std::to_string(beat["port"].get<int64_t>());
  }
  std::optional<int> port = parsePort(port_text);
  if (key.service.empty()) {
    bad = BadParam{"Param 'serviceName' is required."};
  } else if (key.ip.empty()) {
    bad = BadParam{"Param 'ip' is required."};
  } else if (!port) {
    bad = BadParam{"Param 'port' is not a valid port."};
  } else {
    key.port = *port;
  }
  return key;
}

StoredInstance instanceFrom(const Request& req, const InstanceKey& key,
                            std::optional<BadParam>& bad) {
  StoredInstance instance;
  instance.ip = key.ip;
  instance.port = key.port;
  instance.cluster = key.cluster;
  if (req.has_param("weight")) {
    std::istringstream in(req.get_param_value("weight"));
    if (!(in >> instance.weight) || !in.eof() || instance.weight < 0) {
      bad = BadParam{"Param 'weight' is not a valid weight."};
    }
  }
  const char* enabled_name = req.has_param("enabled") ? "enabled" : "enable";
  instance.enabled = boolParam(req, enabled_name, true, bad);
  instance.healthy = boolParam(req, "healthy", true, bad);
  instance.ephemeral = boolParam(req, "ephemeral", true, bad);
  if (std::string metadata = req.get_param_value("metadata"); !metadata.empty()) {
    nlohmann::json parsed = nlohmann::json::parse(metadata, nullptr, false);
    if (!parsed.is_object()) {
      bad = BadParam{"Param 'metadata' is not a JSON object."};
    } else {
      for (const auto& [name, value] : parsed.items()) {
        instance.metadata[name] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    }
  }
  return instance;
}

void answerBad(Response& res, const BadParam& bad) {
  res.status = 400;
  res.set_content("caused: " + bad.message, "text/plain");
}

std::vector<std::string> splitClusters(const std::string& text) {
  std::vector<std::string> clusters;
  std::istringstream in(text);
  for (std::string cluster; std::getline(in, cluster, ',');) {
    if (!cluster.empty()) clusters.push_back(cluster);
  }
  return clusters;
}

std::optional<int> positiveParam(const Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  std::string text = req.get_param_value(name);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

NamingServer::NamingServer(ExpiryTimes expiry, const std::string& cert_file,
                           const std::string& key_file, NamingStore::Now now)
    : store_(expiry, std::move(now)), http_(cert_file, key_file) {
  httplib::Server& http = http_.http();

  http.Post("/nacos/v1/ns/instance", [this](const Request& req, Response& res) {
    std::optional<BadParam> bad;
    InstanceKey key = keyFrom(req, nlohmann::json::object(), bad);
    StoredInstance instance = instanceFrom(req, key, bad);
    if (bad) return answerBad(res, *bad);
    store_.Register(key, instance);
    res.set_content("ok", "text/plain");
  });

  http.Delete("/nacos/v1/ns/instance", [this](const Request& req, Response& res) {
    std::optional<BadParam> bad;
    InstanceKey key = keyFrom(req, nlohmann::json::object(), bad);
    if (bad) return answerBad(res, *bad);
    store_.Deregister(key);
    res.set_content("ok", "text/plain");
  });

  http.Get("/nacos/v1/ns/instance/list", [this](const Request& req, Response& res) {
    std::optional<BadParam> bad;
    std::string service = req.get_param_value("serviceName");
    std::string group = param(req, "groupName", kDefaultGroup);
    if (size_t at = service.find("@@"); at != std::string::npos) {
      group = service.substr(0, at);
      service = service.substr(at + 2);
    }
    bool healthy_only = boolParam(req, "healthyOnly", false, bad);
    if (service.empty()) bad = BadParam{"Param 'serviceName' is required."};
    if (bad) return answerBad(res, *bad);
    nlohmann::json answer =
        store_.List(param(req, "namespaceId", kDefaultNamespace), group, service,
                    splitClusters(req.get_param_value("clusters")), healthy_only);
    res.set_content(answer.dump(), "application/json");
  });

  http.Put("/nacos/v1/ns/instance/beat", [this](const Request& req, Response& res) {
    std::optional<BadParam> bad;
    nlohmann::json beat = nlohmann::json::object();
    if (std::string text = req.get_param_value("beat"); !text.empty()) {
      beat = nlohmann::json::parse(text, nullptr, false);
      if (!beat.is_object()) {
        return answerBad(res, BadParam{"Param 'beat' is not a JSON object."});
      }
    }
    InstanceKey key = keyFrom(req, beat, bad);
    if (bad) return answerBad(res, *bad);
    int code = store_.Beat(key) ? kCodeOk : kCodeUnknownInstance;
    nlohmann::json answer = {
        {"clientBeatInterval", kClientBeatIntervalMs}, {"code", code}, {"lightBeatEnabled", true}};
    res.set_content(answer.dump(), "application/json");
  });

  http.Get("/nacos/v1/ns/service/list", [this](const Request& req, Response& res) {
    std::optional<int> page = positiveParam(req, "pageNo", 1);
    std::optional<int> size = positiveParam(req, "pageSize", 100);
    if (!page || !size) {
      return answerBad(res, BadParam{"Params 'pageNo' and 'pageSize' must be positive."});
    }
    std::vector<std::string> names = store_.Services(param(req, "namespaceId", kDefaultNamespace),
                                                     param(req, "groupName", kDefaultGroup));
    nlohmann::json doms = nlohmann::json::array();
    size_t first = static_cast<size_t>(*page - 1) * static_cast<size_t>(*size);
    for (size_t i = first; i < names.size() && i < first + static_cast<size_t>(*size); ++i) {
      doms.push_back(names[i]);
    }
    nlohmann::json answer = {{"count", names.size()}, {"doms", doms}};
    res.set_content(answer.dump(), "application/json");
  });

  http.Get("/devstack/instances", [this](const Request&, Response& res) {
    res.set_content(store_.Dump().dump(2), "application/json");
  });
}

bool NamingServer::Start(const std::string& host, int port) { return http_.Start(host, port); }

}  // namespace devstack::nacos
