#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvel {

// What a server tells the service registry about itself.
struct ServiceInfo {
  std::string Key;
  std::string Name;                          // the server's name
  std::string Addr;                          // "host:port" the server listens on
  std::map<std::string, std::string> Meta;   // empty in this system
};

// A service registry (naming service). A server calls Register once when it starts serving and
// Deregister once when it closes.
//
// Thread-safety: implementations must allow calls from any thread.
class Registry {
 public:
  virtual ~Registry() = default;

  virtual base::Error Deregister(const ServiceInfo& service) = 0;
  virtual std::vector<ServiceInfo> GetServices(const std::string& name) = 0;
  virtual base::Error Register(const ServiceInfo& service) = 0;
  virtual void Stop() = 0;
};

// Installs the process-wide registry, replacing the default one (which does nothing) or an
// earlier one. Meant for start-up, before any server exists.
void RegisterRegistry(std::shared_ptr<Registry> registry);

// The installed registry; the do-nothing default until RegisterRegistry is called.
std::shared_ptr<Registry> GetRegistry();

}  // namespace tarvel
