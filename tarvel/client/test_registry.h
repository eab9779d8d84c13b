#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tarvel/registry.h"

namespace tarvel::client::fakes {

// A registry for tests: the instances of service "svc" are the addresses the test sets.
//
// Thread-safety: safe for concurrent use; Set may change the list while clients read it.
class ListRegistry : public Registry {
 public:
  ListRegistry() = default;
  explicit ListRegistry(const std::vector<std::string>& addrs) { Set(addrs); }

  void Set(const std::vector<std::string>& addrs) {
    std::lock_guard lock(mutex_);
    list_.clear();
    for (const std::string& addr : addrs) list_.push_back(ServiceInfo{"", "svc", addr, {}});
  }
  std::vector<ServiceInfo> GetServices(const std::string&) override {
    std::lock_guard lock(mutex_);
    return list_;
  }
  base::Error Deregister(const ServiceInfo&) override { return {}; }
  base::Error Register(const ServiceInfo&) override { return {}; }
  void Stop() override {}

 private:
  std::mutex mutex_;
  std::vector<ServiceInfo> list_;  // guarded by mutex_
};

}  // namespace tarvel::client::fakes
