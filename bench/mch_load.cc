// mch_load: closed-loop load on the merchant lookup against the test database, in two forms.
//
//   mch_load --mode wire --callers N [--connections C] [--warmup S] [--duration S] [--db-pid P]
//   mch_load --mode direct --callers N [--warmup S] [--duration S] [--db-pid P]
//   mch_load --mode remote --addr HOST:PORT --callers N [--connections C] [--server-pid S]
//            [--warmup S] [--duration S] [--db-pid P]
//
// wire:   a tarvel server on 127.0.0.1 port 0 in this process with the merchant Server
//         registered as "merchant", its default database pool allowed N idle connections; N
//         callers spread over C client connections (default 4; N/C calls in flight on each)
//         call GetMchInfo for "acme", each reply starting the next call.
// direct: N threads, each with a libmariadb connection of its own, execute the handler's
//         prepared SELECT back to back.
// remote: the wire mode's callers against a merchant service running elsewhere (the assembled
//         mchsrv at HOST:PORT, its service name "merchant"); S is its pid.
//
// Prints the result line of load_stats.h, whose CPU time is this process's (load and, for wire,
// the server together; for remote, this process's and process S's together), then a line with
// the database server's CPU time per call (P is the mariadbd pid; 0 or absent leaves it 0) and,
// for wire, the pool's counters after the run; for remote, also a line with process S's own
// CPU time per call. The test database of wire and direct comes from
// MERCHANT_MARIADB_ENV or the build tree's mariadb/env.

#include <mysql.h>
#include <unistd.h>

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
    } else {
      rest.push_back(argv[i]);
    }
  }
  bench::LoadOptions defaults;
  defaults.connections = 4;
  flags.load = bench::ParseLoadOptions(static_cast<int>(rest.size()), rest.data(), defaults);
  const bool known_mode = flags.mode == "wire" || flags.mode == "direct" || flags.mode == "remote";
  const bool has_addr = flags.load.addr != defaults.addr;
  if (!known_mode || flags.callers <= 0 || flags.load.connections <= 0 ||
      flags.callers % flags.load.connections != 0 || (flags.mode == "remote") != has_addr) {
    std::fprintf(stderr,
                 "usage: mch_load --mode wire|direct|remote --callers N [--connections C "
                 "dividing N] [--addr HOST:PORT (remote only)] [--server-pid S] [--warmup S] "
                 "[--duration S] [--db-pid P]\n");
    std::exit(2);
  }
  flags.load.inflight = flags.callers / flags.load.connections;
  return flags;
}

// The result lines; `window` holds the CPU time of this process, then of the database server.
void printResult(std::vector<int64_t>& latencies_ns, const bench::Window& window, long errors) {
  bench::PrintResult(latencies_ns, window.seconds, window.cpu_seconds[0], errors);
  const double calls = static_cast<double>(latencies_ns.size());
  std::printf("db_cpu_us_per_call=%.2f\n", calls > 0 ? window.cpu_seconds[1] * 1e6 / calls : 0.0);
}

// Checks one GetMchInfo at `addr`, so that a server answering with errors fails the run instead
// of showing as a fast one, then runs the closed loop on it.
bench::LoopResult runLoad(const Flags& flags, const std::string& addr,
                          const std::vector<pid_t>& cpu_pids) {
  pb::ArgMch arg;
  arg.set_name(std::string(kName));
  {
    auto probe = tarvel::client::Client::Dial(addr);
    if (!probe.ok()) fail(probe.error.text());
    pb::MchInfo reply;
    if (base::Error err = probe.value->Call(kService, "GetMchInfo", arg, &reply)) fail(err.text());
    if (reply.name() != kName || reply.secret().empty()) fail("GetMchInfo answered a wrong reply");
  }
  bench::LoadOptions load = flags.load;
  load.addr = addr;
  const bench::TarvelCall call{std::string(kService), "GetMchInfo", arg.SerializeAsString()};
  auto result = bench::RunTarvelLoop(load, call, cpu_pids);
  if (!result.ok()) fail(result.error.text());
  return std::move(result.value);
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
    const bool ok = !lane.query->Execute();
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
  if (flags.mode == "remote") return runRemote(flags);
  auto database = db::testing::LoadTestServer();
  if (!database.ok()) fail(database.error.text());
  mysql_library_init(0, nullptr, nullptr);
  const int status =
      flags.mode == "wire" ? runWire(flags, database.value) : runDirect(flags, database.value);
  mysql_library_end();
  return status;
}
