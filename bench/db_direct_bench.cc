// Throughput of the merchant lookup statement against the test server, from many threads:
//   Direct: each thread prepares the statement once on a libmariadb connection of its own and
//           executes it, which is the floor for any layer above;
//   GetMch: the service's query through the default pool (idle limit as large as the thread
//           count, so that connections are reused rather than reopened), a coroutine run on
//           the shared loops while each thread waits for it.
// Start the server first: scripts/mariadb start build/mariadb; the env file is found as in the
// tests (MERCHANT_MARIADB_ENV, else build/mariadb/env).
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/direct_mch_query.h"
#include "merchant/internal/mchsrv/mch/mch.h"
#include "merchant/pkg/db/db.h"
#include "merchant/pkg/db/testing/test_database.h"

namespace {

constexpr std::string_view kName = "acme";

const db::testing::TestServer& server() {
  static const db::testing::TestServer loaded = [] {
    auto server = db::testing::LoadTestServer();
    if (!server.ok()) {
      std::fprintf(stderr, "%s\n", server.error.text().c_str());
      std::exit(1);
    }
    return server.value;
  }();
  return loaded;
}

void BM_Direct(benchmark::State& state) {
  static std::once_flag library;
  std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
  auto query = bench::DirectMchQuery::Open(server(), kName);
  if (!query.ok()) {
    state.SkipWithError(query.error.text().c_str());
    return;
  }
  for (auto _ : state) {
    if (base::Error err = query.value->Execute()) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(query.value->id());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetMch(benchmark::State& state) {
  if (state.thread_index() == 0) {
    db::PoolOptions options = server().Options();
    options.max_idle = state.threads();
    base::Error err = db::InitPools(options, {server().database});
    if (err) state.SkipWithError(err.text().c_str());
  }
  for (auto _ : state) {
    auto mch = db::testing::RunOnLoop(mchsrv::mch::GetMch(kName));
    if (!mch.ok()) {
      state.SkipWithError(mch.error.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(mch.value.ID);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) db::Close();
}

BENCHMARK(BM_Direct)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetMch)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
