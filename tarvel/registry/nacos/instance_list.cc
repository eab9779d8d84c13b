/*
 * Parses an instance-list answer and converts its hosts one by one, giving up at the first that
 * cannot be read. Only ip and port decide whether a host is accepted; other fields that are
 * missing or of the wrong type take a default.
 */
#include "tarvel/registry/nacos/instance_list.h"

#include <nlohmann/json.hpp>

namespace tarvel::nacos {
namespace {

using nlohmann::json;

// A value of another type, such as "true" in quotes or 1, counts as missing.
bool flag(const json& host, const char* name, bool fallback) {
  auto it = host.find(name);
  return it != host.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string text(const json& host, const char* name) {
  auto it = host.find(name);
  return it != host.end() && it->is_string() ? it->get<std::string>() : "";
}

base::Result<Instance> parseHost(const json& host) {
  if (!host.is_object()) return base::Error::New("a host is not an object");
  auto ip = host.find("ip");
  auto port = host.find("port");
  if (ip == host.end() || !ip->is_string()) return base::Error::New("a host has no ip");
  // 8080 passes, while -1, 80.5 and "80" do not.
  if (port == host.end() || !port->is_number_unsigned()) {
    return base::Error::New("a host has no valid port");
  }
  Instance instance;
  instance.ip = ip->get<std::string>();
  instance.port = port->get<uint64_t>();
  instance.instance_id = text(host, "instanceId");
  auto weight = host.find("weight");
  instance.weight = weight != host.end() && weight->is_number() ? weight->get<double>() : 1.0;
  instance.healthy = flag(host, "healthy", false);
  instance.enabled = flag(host, "enabled", false);
  // Needs healthy to be read already, as that is its fallback.
  instance.valid = flag(host, "valid", instance.healthy);
  instance.ephemeral = flag(host, "ephemeral", false);
  instance.cluster_name = text(host, "clusterName");
  instance.service_name = text(host, "serviceName");
  if (auto metadata = host.find("metadata"); metadata != host.end() && metadata->is_object()) {
    for (const auto& [name, value] : metadata->items()) {
      // Values that are not strings are kept as their JSON text, so the number 1 becomes "1".
      instance.metadata[name] = value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  return instance;
}

}  // namespace

base::Result<std::vector<Instance>> ParseInstanceList(std::string_view body) {
  json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) {
    return base::Error::New("nacos: instance list is not a JSON object");
  }
  auto hosts = answer.find("hosts");
  // A service without hosts is a success with an empty list.
  if (hosts == answer.end() || hosts->is_null()) return std::vector<Instance>{};
  if (!hosts->is_array()) return base::Error::New("nacos: instance list hosts is not a list");
  std::vector<Instance> instances;
  instances.reserve(hosts->size());
  for (const json& host : *hosts) {
    base::Result<Instance> instance = parseHost(host);
    // The hosts read so far are dropped, and the wrapping supplies the "nacos: " start that
    // parseHost leaves out.
    if (!instance.ok()) return instance.error.Wrap("nacos: malformed instance list");
    instances.push_back(std::move(instance.value));
  }
  return instances;
}

}  // namespace tarvel::nacos
