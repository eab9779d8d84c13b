#include "merchant/internal/mchsrv/settings.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "merchant/config/config.h"
#include "merchant/internal/mchsrv/metrics.h"
#include "merchant/pkg/db/db.h"
#include "merchant/pkg/log/level.h"
#include "tarvel/registry/nacos/naming_client.h"
#include "tarvel/tls/context_holder.h"

namespace mchsrv {
namespace {

constexpr int64_t kMaxPort = 65535;
// A log queue beyond it would hold more memory than any host of the service has.
constexpr int64_t kMaxLogQueueMiB = 16384;
// How long Close waits for the calls it gave up on to end and for the last replies to be
// written: a peer that does not read its replies does not hold the stop.
constexpr std::chrono::milliseconds kLastRepliesWait{500};

// Fills `option` from `conf`, adding a reason for each setting that does not parse.
void fillServerOption(const config::EntityServer& conf, tarvel::ServerOption& option,
                      std::vector<base::Error>& reasons) {
  if (const std::string limit = config::MaxInFlightText(conf.MaxInFlight); !limit.empty()) {
    base::Result<tarvel::InFlightLimit> parsed = tarvel::ParseInFlightLimit(limit);
    if (parsed.ok()) {
      option.max_in_flight = parsed.value;
    } else {
      reasons.push_back(parsed.error);
    }
  }
  if (conf.StopDelayMs < 0) {
    reasons.push_back(base::Error::New("stop_delay_ms: must not be negative"));
  }
  if (conf.StopTimeoutMs < 0) {
    reasons.push_back(base::Error::New("stop_timeout_ms: must not be negative"));
  }
  option.stop_delay = std::chrono::milliseconds(conf.StopDelayMs);
  option.stop_timeout = std::chrono::milliseconds(conf.StopTimeoutMs);
  option.close_reply_timeout = kLastRepliesWait;
  tarvel::ServerTlsOption& tls = option.tls;
  tls.cert_file = conf.TlsCertFile;
  tls.key_file = conf.TlsKeyFile;
  tls.client_ca_file = conf.TlsClientCaFile;
  tls.client_crl_file = conf.TlsClientCrlFile;
  tls.allowed_clients = conf.TlsAllowedClients;
  if (conf.TlsTicketLifetime > 0) {
    tls.ticket_lifetime = std::chrono::seconds(conf.TlsTicketLifetime);
  }
  if (conf.TlsMode.empty()) {
    tls.mode = tls.cert_file.empty() ? tarvel::TlsMode::kOff : tarvel::TlsMode::kOn;
  } else if (base::Result<tarvel::TlsMode> mode = tarvel::ParseTlsMode(conf.TlsMode); mode.ok()) {
    tls.mode = mode.value;
  } else {
    reasons.push_back(mode.error.Wrap("tls_mode"));
  }
}

// The TLS settings the server would refuse, and one it would take but not enforce: an
// allow-list is checked against client certificates, which are asked for only with a CA.
void checkTls(const config::EntityServer& conf, const tarvel::ServerTlsOption& tls,
              std::vector<base::Error>& reasons) {
  if (!tls.allowed_clients.empty() && tls.client_ca_file.empty()) {
    reasons.push_back(base::Error::Format(
        "tls_allowed_clients [{}] needs tls_client_ca_file: without it no client certificate "
        "is asked for, and any caller is let in",
        fmt::join(tls.allowed_clients, ", ")));
  }
  if (tls.mode == tarvel::TlsMode::kOff) return;
  if (tls.cert_file.empty() || tls.key_file.empty()) {
    reasons.push_back(base::Error::Format("tls_mode {:?} needs tls_cert_file and tls_key_file",
                                          conf.TlsMode.empty() ? "on" : conf.TlsMode));
    return;
  }
  auto loaded = tarvel::tls::ContextHolder::Load(
      tarvel::tls::Side::kServer,
      tarvel::tls::ContextFiles{tls.cert_file, tls.key_file, tls.client_ca_file});
  if (!loaded.ok()) reasons.push_back(loaded.error.Wrap("tls"));
}

void checkServer(const config::EntityServer& conf, std::vector<base::Error>& reasons) {
  if (conf.RPCPort < 1 || conf.RPCPort > kMaxPort) {
    reasons.push_back(
        base::Error::Format("rpc_port {}: want a port from 1 to {}", conf.RPCPort, kMaxPort));
  }
  if (!conf.MetricsAddr.empty()) {
    if (base::Error err = CheckMetricsAddr(conf.MetricsAddr, conf.RPCPort)) reasons.push_back(err);
  }
  tarvel::ServerOption option;
  fillServerOption(conf, option, reasons);
  checkTls(conf, option.tls, reasons);

  if (conf.Log) {
    base::Result<merchant::log::Level> level = merchant::log::ParseLevel(conf.Log->Level);
    if (!level.ok()) reasons.push_back(level.error.Wrap("log.level"));
    if (conf.Log->QueueMiB > kMaxLogQueueMiB) {
      reasons.push_back(base::Error::Format("log.queue_mib {}: want at most {}", conf.Log->QueueMiB,
                                            kMaxLogQueueMiB));
    }
  }
  if (conf.Mysql) {
    const config::EntityMysql& mysql = *conf.Mysql;
    const db::NodeSettings nodes{mysql.Addrs, mysql.NodeCheck, mysql.MaxLagMs};
    if (base::Error err =
            db::CheckSettings(mysql.Addr, mysql.UserName, mysql.Password, mysql.Db, nodes)) {
      reasons.push_back(err.Wrap("mysql"));
    }
  }
  if (conf.Nacos) {
    const config::EntityNacos& nacos = *conf.Nacos;
    tarvel::nacos::ServerConfig server{nacos.IP, static_cast<uint64_t>(nacos.Port), "/nacos",
                                       nacos.Scheme.empty() ? "http" : nacos.Scheme};
    if (base::Error err = tarvel::nacos::CheckServer(server)) reasons.push_back(err);
  }
}

}  // namespace

base::Result<tarvel::ServerOption> ServerOptionOf(const config::EntityServer& conf) {
  tarvel::ServerOption option;
  std::vector<base::Error> reasons;
  fillServerOption(conf, option, reasons);
  if (!reasons.empty()) return reasons.front();
  return option;
}

std::vector<base::Error> CheckSettings(const config::EntityConf& conf) {
  std::vector<base::Error> reasons;
  if (base::Error err = config::checkConfig(conf)) reasons.push_back(err);
  if (conf.Server) checkServer(*conf.Server, reasons);
  return reasons;
}

base::Error CheckRelease(const config::EntityConf& conf) {
  const std::vector<base::Error> reasons = CheckSettings(conf);
  if (reasons.empty()) return {};
  std::vector<std::string_view> texts;
  for (const base::Error& reason : reasons) texts.push_back(reason.text());
  return base::Error::New(fmt::format("{}", fmt::join(texts, "; ")));
}

}  // namespace mchsrv
