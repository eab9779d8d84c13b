#include "merchant/config/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "apollo/metrics.h"

namespace config {
namespace {

// Lifetime of a token-cache entry, and the interval of the cache's sweep.
constexpr int64_t kUcCacheSeconds = 864000;
// The configuration centre's namespace of the service's settings.
constexpr char kNamespace[] = "server.yaml";
// Time limit of one request to the user centre.
constexpr int64_t kUcTimeoutSeconds = 30;

// One published value, replaced as a whole. A lock rather than
// std::atomic<std::shared_ptr<T>>: libstdc++ 12 implements that with a lock ThreadSanitizer
// cannot see, and the critical sections here are a pointer copy long.
template <typename T>
class Published {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    // The parameter now owns the old value and outlives the local lock; a plain assignment could
    // run the destructor of a whole client with the mutex held.
    value_.swap(value);
    // The replaced value is released after the lock, outside the critical section.
  }

 private:
  mutable std::mutex mutex_;
  // Starts as a default-built T rather than null, so the getters can dereference load() before the
  // first store.
  std::shared_ptr<const T> value_ = std::make_shared<const T>();  // GUARDED_BY(mutex_)
};

Published<EntityServer>& liveServer() {
  static Published<EntityServer> server;
  return server;
}

ReleaseCheck& releaseCheck() {
  static ReleaseCheck* const check = new ReleaseCheck();  // read by the event task until exit
  return *check;
}

Published<usercenter::Client>& liveUcClient() {
  static Published<usercenter::Client> client;
  return client;
}

}  // namespace

base::Error checkConfig(const EntityConf& conf) {
  if (!conf.Server) return base::Error::New("configuration has no \"server.yaml\" section");
  const EntityServer& server = *conf.Server;
  // Gathers the gaps before failing so that one error names them together: without log and nacos
  // the text ends in "log", "nacos".
  std::vector<std::string_view> missing;
  if (!server.Log) missing.push_back("\"log\"");
  if (!server.Mysql) missing.push_back("\"mysql\"");
  if (!server.Nacos) missing.push_back("\"nacos\"");
  if (!server.UCCfg) missing.push_back("\"uc_cfg\"");
  if (missing.empty()) return {};
  return base::Error::Format("configuration \"server.yaml\" lacks the section {}",
                             fmt::join(missing, ", "));
}

void SetReleaseCheck(ReleaseCheck check) { releaseCheck() = std::move(check); }

base::Error updateConfig(const base::Error& decode_error, const EntityConf& fresh) {
  base::Error err = decode_error ? decode_error : checkConfig(fresh);
  if (err.ok() && releaseCheck()) err = releaseCheck()(fresh);
  if (err) {
    if (decode_error.ok()) apollo::RecordConfigRejected(kNamespace);
    fmt::print("fail to update cfg,err {}\n", err.text());
    std::fflush(stdout);
    return err;
  }
  loadConfig(fresh);
  initUcClient(*fresh.Server->UCCfg);
  return {};
}

void loadConfig(const EntityConf& conf) {
  liveServer().store(std::make_shared<const EntityServer>(*conf.Server));
}

void initUcClient(const EntityUCCfg& cfg) {
  usercenter::Settings settings{cfg.Url,
                                cfg.Project,
                                cfg.Key,
                                std::chrono::seconds(kUcCacheSeconds),
                                std::chrono::seconds(kUcCacheSeconds),
                                std::chrono::seconds(kUcTimeoutSeconds)};
  if (cfg.MaxConcurrent > 0) settings.max_concurrent_requests = size_t(cfg.MaxConcurrent);
  if (cfg.CacheMaxEntries > 0) settings.cache_max_entries = size_t(cfg.CacheMaxEntries);
  settings.ca_file = cfg.CAFile;
  liveUcClient().store(
      std::make_shared<const usercenter::Client>(usercenter::New(std::move(settings))));
}

std::shared_ptr<const usercenter::Client> UcClient() { return liveUcClient().load(); }

std::shared_ptr<const EntityServer> Current() { return liveServer().load(); }

std::string GetName() { return Current()->Name; }

std::string RunMode() { return Current()->RunMode; }

int64_t GetRPCPort() { return Current()->RPCPort; }

EntityMysql GetMysql() { return Current()->Mysql.value_or(EntityMysql{}); }

EntityNacos GetNacos() { return Current()->Nacos.value_or(EntityNacos{}); }

EntityLog GetLog() { return Current()->Log.value_or(EntityLog{}); }

std::string GetMetricsAddr() { return Current()->MetricsAddr; }

std::string MaxInFlightText(const base::Tree& value) {
  switch (value.kind()) {
    case base::Tree::Kind::kNull:
      return "";
    case base::Tree::Kind::kInt:
      return std::to_string(value.as_int());
    case base::Tree::Kind::kUint:
      return std::to_string(value.as_uint());
    case base::Tree::Kind::kString:
      return value.as_string();
    default:
      return fmt::format("<{}>", base::KindName(value.kind()));
  }
}

std::string GetMaxInFlight() { return MaxInFlightText(Current()->MaxInFlight); }

}  // namespace config
