// Cost of GetServices once a service is cached: the lookups a caller makes between pushes.

#include <benchmark/benchmark.h>

#include "tarvel/registry/nacos/registry.h"
#include "tarvel/registry/nacos/test_support.h"

namespace tarvel::nacos {
namespace {

// The constructor registers four instances and makes one lookup, so the timed loop measures only
// lookups of a cached name.
struct CachedService {
  CachedService() {
    ClientConfig config;
    config.listen_interval = std::chrono::milliseconds(1000);
    registry = NewRegistry(config, {ServerConfig{"127.0.0.1", server.port()}}).value;
    for (int i = 1; i <= kInstances; ++i) {
      registry->Register(ServiceInfo{"", "orders", "10.0.0." + std::to_string(i) + ":80", {}});
    }
    registry->GetServices("orders");
  }
  static constexpr int kInstances = 4;
  // Declared before the registry and so destroyed after it: the naming client stops while its
  // server still exists.
  testing_support::Substitute server;
  std::shared_ptr<Registry> registry;
};

CachedService& cached() {
  // Initialised once even when several benchmark threads arrive together, so all of them contend
  // for the same registry.
  static CachedService instance;
  return instance;
}

void BM_GetServicesCached(benchmark::State& state) {
  Registry& registry = *cached().registry;
  for (auto _ : state) {
    std::vector<ServiceInfo> services = registry.GetServices("orders");
    benchmark::DoNotOptimize(services);
  }
}
// Wall-clock time shows what waiting for the shared cache costs with four threads.
BENCHMARK(BM_GetServicesCached)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace tarvel::nacos

BENCHMARK_MAIN();
