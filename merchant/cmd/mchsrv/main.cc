// mchsrv: the merchant service.
//
// Takes no arguments but --help, --version and --check-config FILE (command_line.h). The
// configuration centre's address and application come from the apollo_* environment variables
// or the file apollo.json; every other setting comes from the configuration centre's namespace
// "server.yaml".
//
// Exit status: 0 after an orderly stop on SIGTERM, SIGINT, SIGQUIT or SIGHUP; 1 when serving
// fails; 2 when the start fails (the text goes to standard error, and to the log once it is
// open). Until it serves, a stop signal ends it at once with the signal's default effect. With
// the optional "metrics_addr" of "server.yaml", /metrics and the probes /healthz, /readyz and
// /livez are served over HTTP there (merchant/internal/mchsrv/metrics.h). Under systemd's
// Type=notify it tells the service manager READY=1 once it serves and STOPPING=1 when a stop signal
// arrives; without NOTIFY_SOCKET these reports do nothing.

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "merchant/cmd/mchsrv/check_config.h"
#include "merchant/cmd/mchsrv/command_line.h"
#include "merchant/cmd/mchsrv/start_signals.h"
#include "merchant/config/config.h"
#include "merchant/internal/mchsrv/mchsrv.h"
#include "merchant/internal/mchsrv/metrics.h"
#include "merchant/internal/utils/core_dumps.h"
#include "merchant/internal/mchsrv/settings.h"
#include "merchant/internal/utils/utils.h"
#include "merchant/pkg/db/db.h"
#include "merchant/pkg/log/log.h"
#include "tarvel/errors.h"
#include "tarvel/metrics/registry.h"
#include "tarvel/util/duration.h"

namespace {

namespace log = merchant::log;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

// Calls run on a pool of worker threads that grows with the calls in flight, and glibc gives
// each thread that allocates while the others hold their arenas an arena of its own, up to
// eight per core. Every arena keeps the memory freed in it for its own later use, so the
// process holds the sum of many arenas' high-water marks, and that sum keeps rising over a
// long run as each arena meets a new peak. A few arenas shared by all threads hold one peak
// each; with 64 calls in flight they cost no measurable CPU time per call.
constexpr int kMallocArenas = 4;

// How often the main thread looks whether the server listens yet, to report it ready.
constexpr auto kReadyPoll = std::chrono::milliseconds(20);

// How long the database start may take unless mysql.start_timeout_ms says otherwise.
constexpr auto kDatabaseStartLimit = std::chrono::seconds(10);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// Ends the process at once with `status`, after flushing the standard streams. Static
// destructors are skipped on purpose: library threads (the configuration client's poller,
// the serving thread) may still run.
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void fatal(std::string_view text) {
  fmt::print(stderr, "{}\n", text);
  exitNow(2);
}

// A start failure once the log is open: in the log and on standard error.
void reportStartFailure(const base::Error& err) {
  log::Error(err);
  fmt::print(stderr, "{}\n", err.text());
}

// Ends a start that failed once the log was open, with `status`.
[[noreturn]] void failStart(int status) {
  (void)log::Close();
  exitNow(status);
}

// The time the database start may take: mysql.start_timeout_ms, or kDatabaseStartLimit.
std::chrono::milliseconds databaseStartLimit(const config::EntityMysql& mysql) {
  if (mysql.StartTimeoutMs <= 0) return kDatabaseStartLimit;
  return std::chrono::milliseconds(mysql.StartTimeoutMs);
}

// Runs `body` on a thread of its own and waits for it at most `limit`. A body still running
// then is left to the end of the process, which the caller brings about.
base::Error runWithin(std::chrono::milliseconds limit, std::function<base::Error()> body) {
  auto task = std::make_shared<std::packaged_task<base::Error()>>(std::move(body));
  std::future<base::Error> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) == std::future_status::ready) return done.get();
  return base::Error::Format("no answer within {}", tarvel::util::FormatDuration(limit));
}

void serve(int64_t port) {
  base::Error err = mchsrv::Run(port);
  if (err.ok() || err.Is(tarvel::ErrShutdown)) return;
  reportStartFailure(err.Wrap("server run rpc failed"));
  failStart(1);
}

// Waits for the first stop signal of `set` and returns its number. Until then it reports the
// service ready to the service manager as soon as the server listens (serving fails by ending
// the process, so the wait for that ends with the process too).
int waitSignalReportingReady(const sigset_t& set) {
  const timespec poll{0, std::chrono::nanoseconds(kReadyPoll).count()};
  do {
    const int signal = sigtimedwait(&set, nullptr, &poll);
    if (signal > 0) return signal;
  } while (!mchsrv::Serving());
  sd_notify(0, "READY=1");
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

// Subscribes to the stop signals for the rest of the process (they are blocked in every thread
// from the start on), waits for the first and stops the server. Later stop signals stay
// blocked and so are absorbed.
void waitStop() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int signal = waitSignalReportingReady(set);
  sd_notify(0, "STOPPING=1");
  log::Infof("receive signal:{} , server stopping ...", signal);
  mchsrv::Stop();
  log::Info("server exited");
}

}  // namespace

int main(int argc, char** argv) {
  const mchsrv_cmd::CommandLine command = mchsrv_cmd::ParseCommandLine(argc, argv);
  switch (command.request) {
    case mchsrv_cmd::Request::kServe:
      break;
    case mchsrv_cmd::Request::kHelp:
      mchsrv_cmd::PrintHelp();
      return 0;
    case mchsrv_cmd::Request::kVersion:
      mchsrv_cmd::PrintVersion();
      return 0;
    case mchsrv_cmd::Request::kCheckConfig:
      return mchsrv_cmd::CheckConfigFile(command.file);
    case mchsrv_cmd::Request::kInvalid:
      mchsrv_cmd::PrintInvalid(argc, argv);
      return 2;
  }
  // Before any secret is in memory.
  utils::ApplyCoreDumpSetting();
  // Before any thread is started, so that no thread has an arena of its own yet, and none has
  // the stop signals unblocked.
  mallopt(M_ARENA_MAX, kMallocArenas);
  auto start_signals = mchsrv_cmd::StartSignals::Start(stopSignals(), mchsrv::Serving);
  if (!start_signals.ok()) fatal(start_signals.error.text());
  utils::SeedRandom();
  config::SetReleaseCheck(mchsrv::CheckRelease);
  if (base::Error err = config::Init()) fatal(err.text());

  fmt::print("Version: {}\nBuildTime: {}\n\n", MCHSRV_VERSION, MCHSRV_BUILD_TIME);
  std::fflush(stdout);

  const config::EntityLog log_cfg = config::GetLog();
  const size_t log_queue =
      log_cfg.QueueMiB > 0 ? size_t(log_cfg.QueueMiB) << 20 : log::kDefaultQueueBytes;
  if (base::Error err = log::Init(log_cfg.File, log_cfg.Level, log_queue)) {
    fatal(err.Wrap("init log failed").text());
  }
  const std::vector<base::Error> refused =
      mchsrv::CheckSettings(config::EntityConf{.Server = *config::Current()});
  for (const base::Error& reason : refused) {
    log::Error(reason.Wrap("configuration refused"));
    fmt::print(stderr, "{}\n", reason.Wrap("configuration refused").text());
  }
  if (!refused.empty()) failStart(2);

  const config::EntityMysql mysql = config::GetMysql();
  if (base::Error err = runWithin(databaseStartLimit(mysql), [&] {
        return db::Init(mysql.Addr, mysql.UserName, mysql.Password, mysql.MaxIdle, mysql.MaxOpen,
                        mysql.Db, db::NodeSettings{mysql.Addrs, mysql.NodeCheck, mysql.MaxLagMs});
      })) {
    // Without its database the service cannot answer; this is a failed start.
    reportStartFailure(err.Wrap("init mysql failed"));
    failStart(2);
  }

  auto loops = mchsrv::StartLoopWatchdog();
  if (!loops.ok()) {
    reportStartFailure(loops.error.Wrap("init loop watchdog failed"));
    db::Close();
    failStart(2);
  }
  const int64_t port = config::GetRPCPort();
  // The metrics endpoint, when configured, serves until the process ends.
  std::unique_ptr<tarvel::metrics::Endpoint> metrics;
  const std::string metrics_addr = config::GetMetricsAddr();
  // Without an endpoint nobody reads the metrics: the instrumentation stays idle.
  tarvel::metrics::SetEnabled(!metrics_addr.empty());
  if (!metrics_addr.empty()) {
    auto started = mchsrv::StartMetrics(metrics_addr, port, *loops.value);
    if (!started.ok()) {
      reportStartFailure(started.error.Wrap("init metrics failed"));
      db::Close();
      failStart(2);
    }
    metrics = std::move(started.value);
    log::Infof("metrics[addr:{}] serving /metrics, /healthz, /readyz and /livez", metrics->Addr());
  }
  std::thread(serve, port).detach();
  log::Infof("server[name:{} mode:{}] serving on port:{}", config::GetName(), config::RunMode(),
             port);
  // Until it serves, a stop signal ends the process at once; serving fails by ending it too.
  while (!mchsrv::Serving()) std::this_thread::sleep_for(kReadyPoll);
  start_signals.value->HandOver();

  waitStop();

  db::Close();
  (void)log::Close();
  exitNow(0);
}
