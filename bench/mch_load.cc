// mch_load: closed-loop load on the merchant lookup against the test database, in two forms.
//
//   mch_load --mode wire --callers N [--connections C] [--warmup S] [--duration S] [--db-pid P]
//   mch_load --mode direct --callers N [--warmup S] [--duration S] [--db-pid P]
//   mch_load --mode remote --addr HOST:PORT --callers N [--connections C] [--server-pid S]
//            [--warmup S] [--duration S] [--db-pid P]
//   mch_load --mode remote --addr HOST:PORT --limit-ms L (--rate R | --callers N [--period-ms P])
//            [--send-timeout] [--timeline-ms T] [--late-name NAME --late-from EPOCH_MS]
//            [--connections C] [--server-pid S] [--warmup S] [--duration S] [--db-pid P]
//
// wire:   a tarvel server on 127.0.0.1 port 0 in this process with the merchant Server
//         registered as "merchant", its default database pool allowed N idle connections; N
//         callers spread over C client connections (default 4; N/C calls in flight on each)
//         call GetMchInfo for "acme", each reply starting the next call.
// direct: N threads, each with a libmariadb connection of its own, execute the handler's
//         prepared SELECT back to back.
// remote: the wire mode's callers against a merchant service running elsewhere (the assembled
//         mchsrv at HOST:PORT, its service name "merchant"); S is its pid.
//         With --limit-ms every call has a time limit of L ms (bench/timed_load.h): --rate runs
//         an open loop of R calls per second, --callers N callers each starting its next call
//         when the previous one is answered or gives up at its limit (or P ms after the
//         previous one started, if that is later: N/P calls per ms). --send-timeout sends each
//         call's time left as tarvel_timeout; --timeline-ms prints how the calls due in each
//         step of T ms settled; calls due from EPOCH_MS (wall clock) on ask for NAME.
//
// Prints the result line of load_stats.h, whose CPU time is this process's (load and, for wire,
// the server together; for remote, this process's and process S's together), then a line with
// the database server's CPU time per call (P is the mariadbd pid; 0 or absent leaves it 0) and,
// for wire, the pool's counters after the run; for remote, also a line with process S's own
// CPU time per call. A timed run prints its own lines instead (printTimed). The test database
// of wire and direct comes from
// MERCHANT_MARIADB_ENV or the build tree's mariadb/env.

#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/closed_loop.h"
#include "bench/direct_mch_query.h"
#include "bench/load_stats.h"
#include "bench/timed_load.h"
#include "merchant/api/pb/api.pb.h"
#include "merchant/internal/mchsrv/server.h"
#include "merchant/pkg/db/db.h"
#include "merchant/pkg/db/testing/test_database.h"
#include "tarvel/client/client.h"
#include "tarvel/server/server.h"

namespace {

constexpr std::string_view kService = "merchant";
constexpr std::string_view kName = "acme";

struct Flags {
  std::string mode;
  int callers = 0;
  pid_t db_pid = 0;
  bench::LoadOptions load;  // addr and server_pid: remote only
  // A timed run (remote only) when limit_ms > 0.
  double rate = 0;
  long limit_ms = 0;
  long period_ms = 0;
  bool send_timeout = false;
  long timeline_ms = 0;
  std::string late_name;
  int64_t late_from_ms = 0;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "mch_load: %s\n", text.c_str());
  std::exit(1);
}

Flags parseFlags(int argc, char** argv) {
  Flags flags;
  // The flags of this program are taken out; the rest are LoadOptions.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--mode" && has_value) {
      flags.mode = argv[++i];
    } else if (flag == "--callers" && has_value) {
      flags.callers = std::atoi(argv[++i]);
    } else if (flag == "--db-pid" && has_value) {
      flags.db_pid = static_cast<pid_t>(std::atoi(argv[++i]));
    } else if (flag == "--rate" && has_value) {
      flags.rate = std::atof(argv[++i]);
    } else if (flag == "--limit-ms" && has_value) {
      flags.limit_ms = std::atol(argv[++i]);
    } else if (flag == "--period-ms" && has_value) {
      flags.period_ms = std::atol(argv[++i]);
    } else if (flag == "--send-timeout") {
      flags.send_timeout = true;
    } else if (flag == "--timeline-ms" && has_value) {
      flags.timeline_ms = std::atol(argv[++i]);
    } else if (flag == "--late-name" && has_value) {
      flags.late_name = argv[++i];
    } else if (flag == "--late-from" && has_value) {
      flags.late_from_ms = std::atoll(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  bench::LoadOptions defaults;
  defaults.connections = 4;
  flags.load = bench::ParseLoadOptions(static_cast<int>(rest.size()), rest.data(), defaults);
  const bool known_mode = flags.mode == "wire" || flags.mode == "direct" || flags.mode == "remote";
  const bool has_addr = flags.load.addr != defaults.addr;
  const bool timed = flags.limit_ms > 0;
  const bool shape_ok = timed ? (flags.rate > 0) != (flags.callers > 0) && flags.mode == "remote" &&
                                    flags.timeline_ms >= 0 && flags.period_ms >= 0 &&
                                    (flags.period_ms == 0 || flags.callers > 0) &&
                                    flags.late_name.empty() == (flags.late_from_ms == 0)
                              : flags.callers > 0 &&
                                    flags.callers % std::max(1, flags.load.connections) == 0 &&
                                    flags.rate == 0 && flags.period_ms == 0 &&
                                    !flags.send_timeout && flags.late_name.empty();
  if (!known_mode || !shape_ok || flags.load.connections <= 0 ||
      (flags.mode == "remote") != has_addr) {
    std::fprintf(
        stderr,
        "usage: mch_load --mode wire|direct|remote --callers N [--connections C "
        "dividing N] [--addr HOST:PORT (remote only)] [--server-pid S] [--warmup S] "
        "[--duration S] [--db-pid P]\n"
        "       mch_load --mode remote --addr HOST:PORT --limit-ms L (--rate R | "
        "--callers N [--period-ms P]) [--send-timeout] [--timeline-ms T] [--late-name NAME "
        "--late-from EPOCH_MS] [--connections C] [--server-pid S] [--warmup S] "
        "[--duration S] [--db-pid P]\n");
    std::exit(2);
  }
  if (timed) return flags;
  flags.load.inflight = flags.callers / flags.load.connections;
  return flags;
}

// The result lines; `window` holds the CPU time of this process, then of the database server.
void printResult(std::vector<int64_t>& latencies_ns, const bench::Window& window, long errors) {
  bench::PrintResult(latencies_ns, window.seconds, window.cpu_seconds[0], errors);
  const double calls = static_cast<double>(latencies_ns.size());
  std::printf("db_cpu_us_per_call=%.2f\n", calls > 0 ? window.cpu_seconds[1] * 1e6 / calls : 0.0);
}

pb::ArgMch lookupArg(const std::string& name) {
  pb::ArgMch arg;
  arg.set_name(name);
  return arg;
}

// Checks one GetMchInfo for `name` at `addr`, so that a server answering with errors fails the
// run instead of showing as a fast one.
void checkService(const std::string& addr, const std::string& name) {
  auto probe = tarvel::client::Client::Dial(addr);
  if (!probe.ok()) fail(probe.error.text());
  pb::MchInfo reply;
  if (base::Error err = probe.value->Call(kService, "GetMchInfo", lookupArg(name), &reply)) {
    fail(err.text());
  }
  if (reply.name() != name || reply.secret().empty()) fail("GetMchInfo answered a wrong reply");
}

// Checks the service at `addr`, then runs the closed loop on it.
bench::LoopResult runLoad(const Flags& flags, const std::string& addr,
                          const std::vector<pid_t>& cpu_pids) {
  checkService(addr, std::string(kName));
  bench::LoadOptions load = flags.load;
  load.addr = addr;
  const bench::TarvelCall call{std::string(kService), "GetMchInfo",
                               lookupArg(std::string(kName)).SerializeAsString()};
  auto result = bench::RunTarvelLoop(load, call, cpu_pids);
  if (!result.ok()) fail(result.error.text());
  return std::move(result.value);
}

// The lines of a timed run: goodput and the offered rate (calls due in the window per second),
// how the other calls settled, the latency of "overloaded" replies (every one, also those that
// came after their call's limit) and of the error replies within their limit, the CPU time per call
// due of the server, of this process (also as a share of one CPU: the load generator must stay far
// from being the bottleneck) and of the database server; then, with a timeline, a line per step.
void printTimed(bench::TimedLoadResult& r) {
  for (auto* latencies : {&r.good_ns, &r.overloaded_ns, &r.error_ns}) {
    std::sort(latencies->begin(), latencies->end());
  }
  const double seconds = r.window.seconds;
  const double started = static_cast<double>(r.started);
  auto per_call_us = [&](double cpu) { return started > 0 ? cpu * 1e6 / started : 0.0; };
  std::printf(
      "goodput=%.0f offered=%.0f good_p50_us=%.1f good_p99_us=%.1f timed_out=%ld overloaded=%ld "
      "deadline=%ld other_errors=%ld stale_replies=%ld overloaded_p50_us=%.1f "
      "overloaded_p99_us=%.1f error_p99_us=%.1f\n",
      static_cast<double>(r.good_ns.size()) / seconds, started / seconds,
      bench::PercentileUs(r.good_ns, 0.5), bench::PercentileUs(r.good_ns, 0.99), r.timed_out,
      r.overloaded, r.deadline, r.other_errors, r.stale_replies,
      bench::PercentileUs(r.overloaded_ns, 0.5), bench::PercentileUs(r.overloaded_ns, 0.99),
      bench::PercentileUs(r.error_ns, 0.99));
  std::printf(
      "server_cpu_us_per_call=%.2f load_cpu_us_per_call=%.2f load_cpu_pct=%.1f "
      "db_cpu_us_per_call=%.2f\n",
      per_call_us(r.window.cpu_seconds[0]), per_call_us(r.window.own_cpu_seconds),
      100 * r.window.own_cpu_seconds / seconds, per_call_us(r.window.cpu_seconds[1]));
  for (const bench::TimelineStep& step : r.timeline) {
    if (step.started == 0) continue;
    std::printf(
        "step at_ms=%lld started=%ld good=%ld timed_out=%ld overloaded=%ld deadline=%ld "
        "other_errors=%ld\n",
        static_cast<long long>(step.at_ms), step.started, step.good, step.timed_out,
        step.overloaded, step.deadline, step.other_errors);
  }
}

int runTimed(const Flags& flags) {
  checkService(flags.load.addr, std::string(kName));
  if (!flags.late_name.empty()) checkService(flags.load.addr, flags.late_name);
  bench::TimedLoadOptions options;
  options.addr = flags.load.addr;
  options.connections = flags.load.connections;
  options.rate = flags.rate;
  options.callers = flags.callers;
  options.caller_period = std::chrono::milliseconds(flags.period_ms);
  options.limit = std::chrono::milliseconds(flags.limit_ms);
  options.send_timeout = flags.send_timeout;
  options.warmup_seconds = flags.load.warmup_seconds;
  options.duration_seconds = flags.load.duration_seconds;
  options.bucket = std::chrono::milliseconds(flags.timeline_ms);
  options.switch_at_ms = flags.late_from_ms;
  const bench::TarvelCall call{std::string(kService), "GetMchInfo",
                               lookupArg(std::string(kName)).SerializeAsString()};
  const bench::TarvelCall late_call{std::string(kService), "GetMchInfo",
                                    lookupArg(flags.late_name).SerializeAsString()};
  auto result =
      bench::RunTimedLoad(options, call, late_call, {flags.load.server_pid, flags.db_pid});
  if (!result.ok()) fail(result.error.text());
  printTimed(result.value);
  return 0;
}

int runWire(const Flags& flags, const db::testing::TestServer& database) {
  db::PoolOptions pool = database.Options();
  pool.max_idle = flags.callers;  // one handler per caller at most runs at once
  if (base::Error err = db::InitPools(pool, {database.database})) fail(err.text());

  auto made = tarvel::NewServer(std::string(kService));
  if (!made.ok()) fail(made.error.text());
  tarvel::ServerPtr server = made.value;
  if (base::Error err = server->Register(mchsrv::NewReceiver(), {})) fail(err.text());
  std::future<base::Error> serving =
      std::async(std::launch::async, [&] { return server->Serve("tcp", "127.0.0.1:0"); });
  while (server->ListenAddr().empty()) {
    if (serving.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      fail(serving.get().text());
    }
  }

  auto result = runLoad(flags, server->ListenAddr(), {getpid(), flags.db_pid});
  const db::PoolStats stats = db::Engine()->Stats();
  (void)server->Close();
  (void)serving.get();
  db::Close();

  printResult(result.latencies_ns, result.window, result.errors);
  std::printf("pool_max_idle=%d pool_open=%d pool_idle=%d pool_waits=%lld\n", pool.max_idle,
              stats.open, stats.idle, static_cast<long long>(stats.waits));
  return 0;
}

// The same load on the service at flags.load.addr; its CPU time counts with the load's.
int runRemote(const Flags& flags) {
  bench::LoopResult result =
      runLoad(flags, flags.load.addr, {getpid(), flags.db_pid, flags.load.server_pid});
  bench::Window window = result.window;
  window.cpu_seconds[0] += window.cpu_seconds[2];
  printResult(result.latencies_ns, window, result.errors);
  const double calls = static_cast<double>(result.latencies_ns.size());
  std::printf("server_cpu_us_per_call=%.2f\n",
              calls > 0 ? window.cpu_seconds[2] * 1e6 / calls : 0.0);
  return 0;
}

// One direct caller: its latencies, written by its own thread only.
struct DirectLane {
  std::unique_ptr<bench::DirectMchQuery> query;
  std::vector<int64_t> latencies_ns;
  long errors = 0;
};

void directLoop(DirectLane& lane, const bench::LoopFlags& flags) {
  using Clock = std::chrono::steady_clock;
  while (!flags.stopping.load(std::memory_order_relaxed)) {
    const Clock::time_point start = Clock::now();
    const bool ok = lane.query->Execute().ok();
    if (!flags.measuring.load(std::memory_order_relaxed)) continue;
    if (!ok) {
      ++lane.errors;
      return;  // a broken connection would only fail again
    }
    lane.latencies_ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
}

int runDirect(const Flags& flags, const db::testing::TestServer& database) {
  std::vector<DirectLane> lanes(static_cast<size_t>(flags.callers));
  for (DirectLane& lane : lanes) {
    auto query = bench::DirectMchQuery::Open(database, kName);
    if (!query.ok()) fail(query.error.text());
    lane.query = std::move(query.value);
    lane.latencies_ns.reserve(1 << 16);
  }

  bench::LoopFlags loop;
  std::vector<std::thread> threads;
  for (DirectLane& lane : lanes) threads.emplace_back(directLoop, std::ref(lane), std::cref(loop));
  const bench::Window window = bench::MeasureWindow(loop, flags.load, {getpid(), flags.db_pid});
  for (std::thread& thread : threads) thread.join();

  std::vector<int64_t> latencies;
  long errors = 0;
  for (DirectLane& lane : lanes) {
    latencies.insert(latencies.end(), lane.latencies_ns.begin(), lane.latencies_ns.end());
    errors += lane.errors;
  }
  lanes.clear();
  printResult(latencies, window, errors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Flags flags = parseFlags(argc, argv);
  if (flags.mode == "remote") return flags.limit_ms > 0 ? runTimed(flags) : runRemote(flags);
  auto database = db::testing::LoadTestServer();
  if (!database.ok()) fail(database.error.text());
  mysql_library_init(0, nullptr, nullptr);
  const int status =
      flags.mode == "wire" ? runWire(flags, database.value) : runDirect(flags, database.value);
  mysql_library_end();
  return status;
}
