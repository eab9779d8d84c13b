#include "merchant/internal/mchsrv/mchsrv.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "merchant/config/config.h"
#include "merchant/internal/mchsrv/server.h"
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
  bool Stopping() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  tarvel::ServerPtr server_;  // GUARDED_BY(mutex_)
  bool stopped_ = false;      // GUARDED_BY(mutex_)
};

// The server section's TLS keys as the server's TLS settings.
base::Error tlsOption(const config::EntityServer& conf, tarvel::ServerTlsOption& tls) {
  tls.cert_file = conf.TlsCertFile;
  tls.key_file = conf.TlsKeyFile;
  tls.client_ca_file = conf.TlsClientCaFile;
  tls.allowed_clients = conf.TlsAllowedClients;
  if (conf.TlsMode.empty()) {
    tls.mode = tls.cert_file.empty() ? tarvel::TlsMode::kOff : tarvel::TlsMode::kOn;
    return {};
  }
  base::Result<tarvel::TlsMode> mode = tarvel::ParseTlsMode(conf.TlsMode);
  if (!mode.ok()) return mode.error.Wrap("tls_mode");
  tls.mode = mode.value;
  return {};
}

// How long Close waits for the calls it gave up on to end and for the last replies to be
// written: a peer that does not read its replies does not hold the stop.
constexpr std::chrono::milliseconds kLastRepliesWait{500};

// The server section's stop keys as the server's stop settings.
base::Error stopOption(const config::EntityServer& conf, tarvel::ServerOption& option) {
  if (conf.StopDelayMs < 0) return base::Error::New("stop_delay_ms: must not be negative");
  if (conf.StopTimeoutMs < 0) return base::Error::New("stop_timeout_ms: must not be negative");
  option.stop_delay = std::chrono::milliseconds(conf.StopDelayMs);
  option.stop_timeout = std::chrono::milliseconds(conf.StopTimeoutMs);
  option.close_reply_timeout = kLastRepliesWait;
  return {};
}

ServerInstance& instance() {
  static ServerInstance server;
  return server;
}

}  // namespace

base::Error Run(int64_t port) {
  const config::EntityNacos nacos = config::GetNacos();
  auto registry = tarvel::nacos::NewRegistryWithDefaultConfig(nacos.NamespaceID, nacos.IP,
                                                              static_cast<uint64_t>(nacos.Port));
  if (!registry.ok()) return registry.error;
  tarvel::RegisterRegistry(registry.value);

  tarvel::ServerOption option;
  if (const std::string limit = config::GetMaxInFlight(); !limit.empty()) {
    base::Result<tarvel::InFlightLimit> parsed = tarvel::ParseInFlightLimit(limit);
    if (!parsed.ok()) return parsed.error;
    option.max_in_flight = parsed.value;
  }
  if (base::Error err = tlsOption(*config::Current(), option.tls)) return err;
  if (base::Error err = stopOption(*config::Current(), option)) return err;
  auto server = tarvel::NewServer(config::GetName(), std::move(option));
  if (!server.ok()) return server.error;
  instance().Set(server.value);

  if (base::Error err = server.value->Register(NewReceiver(), {})) return err;
  return server.value->Serve("tcp", ":" + std::to_string(port));
}

void Stop() {
  if (tarvel::ServerPtr server = instance().Stop()) (void)server->Close();
}

bool Serving() { return instance().Serving(); }

bool Stopping() { return instance().Stopping(); }

}  // namespace mchsrv
