#include "merchant/internal/mchsrv/metrics.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "merchant/internal/mchsrv/mchsrv.h"
#include "merchant/pkg/db/db.h"
#include "tarvel/logger.h"
#include "tarvel/metrics/process.h"
#include "tarvel/metrics/registry.h"
#include "tarvel/util/duration.h"

namespace mchsrv {
namespace {

// The ping of the default database that health checks share: at most one runs at a time.
class DatabaseProbe {
 public:
  base::Error Check(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->running) {
      state_->running = true;
      // Detached: a ping that hangs must not hold up the check, nor the process at exit.
      std::thread([state = state_] { state->Finish(ping()); }).detach();
    }
    const uint64_t wanted = state_->finished + 1;
    if (!state_->done.wait_for(lock, limit, [&] { return state_->finished >= wanted; })) {
      return base::Error::Format("database ping timed out after {}",
                                 tarvel::util::FormatDuration(limit));
    }
    return state_->result;
  }

 private:
  struct State {
    void Finish(base::Error err) {
      std::lock_guard lock(mutex);
      result = std::move(err);
      running = false;
      ++finished;
      done.notify_all();
    }

    std::mutex mutex;
    std::condition_variable done;
    bool running = false;   // GUARDED_BY(mutex)
    uint64_t finished = 0;  // GUARDED_BY(mutex): pings finished so far
    base::Error result;     // GUARDED_BY(mutex): of the last ping finished
  };

  static base::Error ping() {
    try {
      if (base::Error err = db::Engine()->Ping()) return err.Wrap("database ping failed");
      return {};
    } catch (const std::logic_error& fault) {  // no pool: closed, or never opened
      return base::Error::Format("database ping failed: {}", fault.what());
    }
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

DatabaseProbe& probe() {
  static DatabaseProbe* const made = new DatabaseProbe();  // pings may outlive static destructors
  return *made;
}

}  // namespace

base::Error CheckHealth(std::chrono::milliseconds ping_limit) {
  if (!Serving()) return base::Error::New("not serving");
  return probe().Check(ping_limit);
}

base::Error CheckReadiness(std::chrono::milliseconds ping_limit) {
  if (Stopping()) return base::Error::New("stopping");
  return CheckHealth(ping_limit);
}

base::Error CheckLiveness(const tarvel::runtime::LoopWatchdog& loops,
                          std::chrono::milliseconds limit) {
  const std::vector<tarvel::runtime::LoopStall> stalled = loops.StalledLongerThan(limit);
  if (stalled.empty()) return {};
  return base::Error::Format("event loop {} has not turned for {}", stalled.front().loop,
                             tarvel::util::FormatDuration(stalled.front().stalled));
}

base::Result<std::unique_ptr<tarvel::runtime::LoopWatchdog>> StartLoopWatchdog() {
  tarvel::runtime::LoopWatchdog::Options options;
  options.threshold = kLoopStallThreshold;
  options.on_stall = [](const tarvel::runtime::LoopStall& stall) {
    tarvel::GetLogger().Errorf("tarvel.runtime.loop: {} has not turned for {}", stall.loop,
                               tarvel::util::FormatDuration(stall.stalled));
  };
  return tarvel::runtime::LoopWatchdog::Start(std::move(options));
}

base::Error CheckMetricsAddr(std::string_view addr, int64_t rpc_port) {
  std::string host;
  int port = 0;
  if (base::Error err = tarvel::metrics::SplitHostPort(addr, &host, &port)) {
    return err.Wrap("metrics_addr");
  }
  if (port == rpc_port) {
    return base::Error::Format(
        "metrics_addr \"{}\" is on the RPC port {}: the metrics need a port of their own", addr,
        rpc_port);
  }
  return {};
}

base::Result<std::unique_ptr<tarvel::metrics::Endpoint>> StartMetrics(
    std::string_view addr, int64_t rpc_port, const tarvel::runtime::LoopWatchdog& loops) {
  if (base::Error err = CheckMetricsAddr(addr, rpc_port)) return err;
  tarvel::metrics::Registry& registry = tarvel::metrics::Registry::Default();
  tarvel::metrics::RegisterProcessMetrics(registry);
  registry.NewCallback("tarvel_loop_stalls_total",
                       "Times an event loop ran for more than a second without a turn.", "counter",
                       [&loops] { return static_cast<double>(loops.Stalls()); });
  std::vector<tarvel::metrics::HealthRoute> probes = {
      {"/healthz", [] { return CheckHealth(); }},
      {"/readyz", [] { return CheckReadiness(); }},
      {"/livez", [&loops] { return CheckLiveness(loops); }, /*quick=*/true},
  };
  return tarvel::metrics::Endpoint::Start(addr, registry, std::move(probes));
}

}  // namespace mchsrv
