/*
 * Fills a Conf either from environment variables or from a JSON file. lookupConf tries the
 * environment first and turns to the file only when that fails, dropping the first error.
 */
#include "apollo/conf.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "apollo/document.h"

namespace apollo {
namespace {

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    pieces.push_back(text.substr(start, comma - start));
  }
  // The rest after the last comma is added even when empty: "a," gives "a" and "", and an empty
  // text gives one empty name.
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

base::Result<ConfPtr> NewConfWithENV() {
  auto conf = std::make_shared<Conf>();
  conf->AppID = getEnv("apollo_appid");
  conf->Cluster = getEnv("apollo_cluster");
  conf->NameSpaceNames = splitAtCommas(getEnv("apollo_namespaces"));
  conf->IP = getEnv("apollo_ip");
  conf->TagName = getEnv("apollo_tagname");
  conf->CAFile = getEnv("apollo_ca_file");
  std::string one_namespace = getEnv("apollo_onenamespacemode");
  conf->OneNamespaceMode = one_namespace == "1" || one_namespace == "yes";
  // Only these two are required; an empty cluster gets its default just below.
  if (conf->AppID.empty() || conf->IP.empty()) {
    return base::Error::New("environment variable not set");
  }
  if (conf->Cluster.empty()) conf->Cluster = "default";
  return conf;
}

base::Result<ConfPtr> NewConf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    auto err = base::Error::Format("open {}: {}", path, std::strerror(errno));
    std::cout << "err: " << err.text() << std::endl;
    return err;
  }
  auto tree = readFirstJSONValue(file);
  if (!tree.ok()) return tree.error;
  auto conf = std::make_shared<Conf>();
  // Fields whose keys are absent keep their initial values, so the cluster can stay empty here,
  // unlike with the environment.
  if (auto err = base::Decode(tree.value, "json", *conf)) return err;
  return conf;
}

base::Result<ConfPtr> lookupConf() {
  auto from_env = NewConfWithENV();
  if (from_env.ok()) return from_env;
  return NewConf(kDefaultConfFile);
}

}  // namespace apollo
