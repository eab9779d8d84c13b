/*
 * Keeps the one process-wide registry in an atomic shared pointer, so that it can be replaced
 * while other threads fetch it, and those keep the one they got alive.
 */
#include "tarvel/registry.h"

#include <atomic>

namespace tarvel {
namespace {

// Holds no services: every operation succeeds and does nothing.
class DefaultRegistry : public Registry {
 public:
  base::Error Deregister(const ServiceInfo&) override { return {}; }
  std::vector<ServiceInfo> GetServices(const std::string&) override { return {}; }
  base::Error Register(const ServiceInfo&) override { return {}; }
  void Stop() override {}
};

// Built on first use, so it is ready even for a call made during static initialisation.
std::atomic<std::shared_ptr<Registry>>& installedRegistry() {
  static std::atomic<std::shared_ptr<Registry>> registry{std::make_shared<DefaultRegistry>()};
  return registry;
}

}  // namespace

void RegisterRegistry(std::shared_ptr<Registry> registry) {
  installedRegistry().store(std::move(registry));
}

std::shared_ptr<Registry> GetRegistry() { return installedRegistry().load(); }

}  // namespace tarvel
