// mchsrv: the merchant service.
//
// Takes no arguments but --help and --version (command_line.h). The configuration centre's
// address and application come from the apollo_* environment variables or the file
// apollo.json; every other setting comes from the configuration centre's namespace
// "server.yaml".
//
// Exit status: 0 after an orderly stop on SIGTERM, SIGINT, SIGQUIT or SIGHUP; 1 when serving
// fails; 2 when the start fails (the text goes to standard error, or to the log once it is
// open). With the optional "metrics_addr" of "server.yaml", /metrics and /healthz are served
// over HTTP there (merchant/internal/mchsrv/metrics.h). Under systemd's Type=notify it tells
// the service manager READY=1 once it serves and STOPPING=1 when a stop signal arrives; without
// NOTIFY_SOCKET these reports do nothing.

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "merchant/cmd/mchsrv/command_line.h"
#include "merchant/config/config.h"
#include "merchant/internal/mchsrv/mchsrv.h"
#include "merchant/internal/mchsrv/metrics.h"
#include "merchant/internal/utils/utils.h"
#include "merchant/pkg/db/db.h"
#include "merchant/pkg/log/log.h"
#include "tarvel/errors.h"
#include "tarvel/metrics/registry.h"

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

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// Holds the stop signals back from the calling thread while it lives, so that every thread
// started meanwhile (by the libraries' start functions, or the serving thread) inherits a mask
// that blocks them and they reach only the main thread. A stop signal that arrives in between
// stays pending and takes its default effect when the scope ends, as at any other moment
// before waitStop.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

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

void serve(int64_t port) {
  base::Error err = mchsrv::Run(port);
  if (!err || err.Is(tarvel::ErrShutdown)) return;
  log::Error(err.Wrap("server run rpc failed"));
  (void)log::Close();
  exitNow(1);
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

// Subscribes to the stop signals for the rest of the process, waits for the first and stops
// the server. Later stop signals stay blocked and so are absorbed.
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
  switch (mchsrv_cmd::ParseCommandLine(argc, argv)) {
    case mchsrv_cmd::Request::kServe:
      break;
    case mchsrv_cmd::Request::kHelp:
      mchsrv_cmd::PrintHelp();
      return 0;
    case mchsrv_cmd::Request::kVersion:
      mchsrv_cmd::PrintVersion();
      return 0;
    case mchsrv_cmd::Request::kInvalid:
      mchsrv_cmd::PrintInvalid(argc, argv);
      return 2;
  }
  // Before any thread is started, so that no thread has an arena of its own yet.
  mallopt(M_ARENA_MAX, kMallocArenas);
  {
    SignalsHeld held;
    utils::SeedRandom();
    if (base::Error err = config::Init()) fatal(err.text());
  }

  fmt::print("Version: {}\nBuildTime: {}\n\n", MCHSRV_VERSION, MCHSRV_BUILD_TIME);
  std::fflush(stdout);

  {
    SignalsHeld held;
    const config::EntityLog log_cfg = config::GetLog();
    if (base::Error err = log::Init(log_cfg.File, log_cfg.Level)) {
      fatal(err.Wrap("init log failed").text());
    }
  }

  {
    SignalsHeld held;
    const config::EntityMysql mysql = config::GetMysql();
    if (base::Error err =
            db::Init(mysql.Addr, mysql.UserName, mysql.Password, mysql.MaxIdle, mysql.MaxOpen,
                     mysql.Db, db::NodeSettings{mysql.Addrs, mysql.NodeCheck, mysql.MaxLagMs})) {
      // Without its database the service cannot answer; this is a failed start.
      log::Error(err.Wrap("init mysql failed"));
      (void)log::Close();
      exitNow(2);
    }
  }

  const int64_t port = config::GetRPCPort();
  // The metrics endpoint, when configured, serves until the process ends.
  std::unique_ptr<tarvel::metrics::Endpoint> metrics;
  {
    SignalsHeld held;
    const std::string metrics_addr = config::GetMetricsAddr();
    // Without an endpoint nobody reads the metrics: the instrumentation stays idle.
    tarvel::metrics::SetEnabled(!metrics_addr.empty());
    if (!metrics_addr.empty()) {
      auto started = mchsrv::StartMetrics(metrics_addr, port);
      if (!started.ok()) {
        const base::Error err = started.error.Wrap("init metrics failed");
        log::Error(err);
        fmt::print(stderr, "{}\n", err.text());
        db::Close();
        (void)log::Close();
        exitNow(2);
      }
      metrics = std::move(started.value);
      log::Infof("metrics[addr:{}] serving /metrics and /healthz", metrics->Addr());
    }
  }
  {
    SignalsHeld held;
    std::thread(serve, port).detach();
  }
  log::Infof("server[name:{} mode:{}] serving on port:{}", config::GetName(), config::RunMode(),
             port);

  waitStop();

  db::Close();
  (void)log::Close();
  exitNow(0);
}
