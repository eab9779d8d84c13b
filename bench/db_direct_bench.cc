// Throughput of the merchant lookup statement against the test server, from many threads:
//   Direct: each thread prepares the statement once on a libmariadb connection of its own and
//           executes it, which is the floor for any layer above;
//   GetMch: the service's query through the default pool (idle limit as large as the thread
//           count, so that connections are reused rather than reopened).
// Start the server first: scripts/mariadb start build/mariadb; the env file is found as in the
// tests (MERCHANT_MARIADB_ENV, else build/mariadb/env).
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "merchant/internal/mchsrv/mch/mch.h"
#include "merchant/pkg/db/db.h"
#include "merchant/pkg/db/testing/test_database.h"

namespace {

constexpr std::string_view kSelectMch =
    "SELECT `id`, `secret`, `desc`, `notify_method`, `notify_endpoint`, `only_success`, "
    "`ctime`, `update_time` FROM mch WHERE `name`=? LIMIT 1";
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

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
struct StatementCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};

void BM_Direct(benchmark::State& state) {
  static std::once_flag library;
  std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
  const db::testing::TestServer& s = server();
  std::unique_ptr<MYSQL, MysqlCloser> mysql(mysql_init(nullptr));
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(mysql.get(), s.host.c_str(), s.user.c_str(), s.password.c_str(),
                          s.database.c_str(), s.port, nullptr, 0)) {
    state.SkipWithError(mysql_error(mysql.get()));
    return;
  }
  std::unique_ptr<MYSQL_STMT, StatementCloser> stmt(mysql_stmt_init(mysql.get()));
  if (mysql_stmt_prepare(stmt.get(), kSelectMch.data(), kSelectMch.size()) != 0) {
    state.SkipWithError(mysql_stmt_error(stmt.get()));
    return;
  }
  unsigned long name_length = kName.size();
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_STRING;
  param.buffer = const_cast<char*>(kName.data());
  param.buffer_length = kName.size();
  param.length = &name_length;
  mysql_stmt_bind_param(stmt.get(), &param);

  int64_t id = 0;
  int32_t notify_method = 0;
  int8_t only_success = 0;
  char secret[128], desc[512], endpoint[512];
  MYSQL_TIME ctime{}, update_time{};
  unsigned long lengths[8] = {};
  MYSQL_BIND result[8] = {};
  auto bindText = [&](int i, char* buffer, size_t size) {
    result[i].buffer_type = MYSQL_TYPE_STRING;
    result[i].buffer = buffer;
    result[i].buffer_length = size;
    result[i].length = &lengths[i];
  };
  result[0].buffer_type = MYSQL_TYPE_LONGLONG;
  result[0].buffer = &id;
  bindText(1, secret, sizeof(secret));
  bindText(2, desc, sizeof(desc));
  result[3].buffer_type = MYSQL_TYPE_LONG;
  result[3].buffer = &notify_method;
  bindText(4, endpoint, sizeof(endpoint));
  result[5].buffer_type = MYSQL_TYPE_TINY;
  result[5].buffer = &only_success;
  result[6].buffer_type = MYSQL_TYPE_DATETIME;
  result[6].buffer = &ctime;
  result[7].buffer_type = MYSQL_TYPE_DATETIME;
  result[7].buffer = &update_time;
  mysql_stmt_bind_result(stmt.get(), result);

  for (auto _ : state) {
    if (mysql_stmt_execute(stmt.get()) != 0 || mysql_stmt_fetch(stmt.get()) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt.get()));
      break;
    }
    mysql_stmt_free_result(stmt.get());
    benchmark::DoNotOptimize(id);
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
    auto mch = mchsrv::mch::GetMch(kName);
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
