#include "apollo/apollo.h"

#include <mutex>

namespace apollo {
namespace {

std::mutex default_mutex;
ClientPtr default_client;  // guarded by default_mutex

base::Error startFound(Client::StartDump dump) {
  auto conf = lookupConf();
  if (!conf.ok()) return conf.error;
  return StartWithConf(conf.value, dump);
}

}  // namespace

ClientPtr defaultClient() {
  std::lock_guard lock(default_mutex);
  return default_client;
}

base::Error Start() { return startFound(Client::StartDump::kAtOnce); }

base::Error internal::StartHoldingDump() { return startFound(Client::StartDump::kOnceAccepted); }

base::Error StartWithConfFile(const std::string& path) {
  auto conf = NewConf(path);
  if (!conf.ok()) return conf.error;
  return StartWithConf(conf.value);
}

base::Error StartWithConf(ConfPtr conf, Client::StartDump dump) {
  if (conf->TagName.empty()) conf->TagName = "config";
  ClientPtr client = NewClient(std::move(conf));
  ClientPtr previous;
  {
    std::lock_guard lock(default_mutex);
    previous = std::exchange(default_client, client);
  }
  // A replaced client is stopped when its last user lets go of it, outside the lock.
  previous.reset();
  return client->Start(dump);
}

void OnConfigChange(ChangeCallback callback) {
  if (ClientPtr client = defaultClient()) client->OnConfigChange(std::move(callback));
}

void OnCheckedConfigChange(CheckedChangeCallback callback) {
  if (ClientPtr client = defaultClient()) client->OnCheckedConfigChange(std::move(callback));
}

}  // namespace apollo
