#include "merchant/internal/mchsrv/mchsrv.h"

#include <memory>
#include <mutex>
#include <string>

#include "merchant/config/config.h"
#include "merchant/internal/mchsrv/server.h"
#include "merchant/internal/mchsrv/settings.h"
#include "tarvel/registry.h"
#include "tarvel/registry/nacos/registry.h"
#include "tarvel/server/server.h"

namespace mchsrv {
namespace {

// The server Run created; written by the serving thread, read by the stopping one.
class ServerInstance {
 public:
  void Set(tarvel::ServerPtr server) {
    std::lock_guard lock(mutex_);
    server_ = std::move(server);
  }
  // Takes the server for closing; afterwards Serving() is false.
  tarvel::ServerPtr Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    return server_;
  }
  bool Serving() const {
    std::lock_guard lock(mutex_);
    return !stopped_ && server_ && !server_->ListenAddr().empty();
  }
  bool Stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  tarvel::ServerPtr server_;  // GUARDED_BY(mutex_)
  bool stopped_ = false;      // GUARDED_BY(mutex_)
};

ServerInstance& instance() {
  static ServerInstance server;
  return server;
}

}  // namespace

base::Error Run(int64_t port) {
  const config::EntityNacos nacos = config::GetNacos();
  auto registry = tarvel::nacos::NewRegistryWithDefaultConfig(
      nacos.NamespaceID, nacos.IP, static_cast<uint64_t>(nacos.Port), nacos.Scheme, nacos.CAFile);
  if (!registry.ok()) return registry.error;
  tarvel::RegisterRegistry(registry.value);

  base::Result<tarvel::ServerOption> option = ServerOptionOf(*config::Current());
  if (!option.ok()) return option.error;
  auto server = tarvel::NewServer(config::GetName(), std::move(option.value));
  if (!server.ok()) return server.error;
  instance().Set(server.value);

  if (base::Error err = server.value->Register(NewReceiver(), {})) return err;
  return server.value->Serve("tcp", ":" + std::to_string(port));
}

void Stop() {
  // Close runs on a copy of the pointer, after the mutex is released, so Serving() can still
  // answer while Close waits for calls in flight.
  if (tarvel::ServerPtr server = instance().Stop()) (void)server->Close();
}

bool Serving() { return instance().Serving(); }

void MarkStopping() { (void)instance().Stop(); }

bool Stopping() { return instance().Stopped(); }

}  // namespace mchsrv
