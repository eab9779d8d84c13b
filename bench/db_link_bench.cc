// The database pool on a bad link or a busy server, against the test server (scripts/mariadb
// start build/mariadb; the env file is found as in the tests). Prints one line per scenario:
//
//   wedge    a relay forwards 20 bytes of the answer to a lookup's COM_STMT_EXECUTE and holds
//            the rest for 2 s; the lookup has a 500 ms deadline. When it is answered, and
//            whether its loop answers an echo meanwhile and after the link resumed.
//   stall    LOCK TABLES for 5 s; 64 callers in a closed loop with 50 ms deadlines on a pool of
//            max_open 16, measured over 4 s: the most connections of the pool MariaDB shows
//            (sampled every 20 ms) and the connects per second it counts.
//   refused  max_connections 14 with 10 connections held by another client; 32 callers for
//            3 s on a pool of max_open 16 (1 s deadlines): calls, failed calls, their errors.
//   churn    32 callers for 3 s (no deadline), max_open 16, max_idle 4 and then 16: queries
//            and connects per second.
//
// Usage: db_link_bench [wedge] [stall] [refused] [churn] (default all). `refused` changes the
// server's max_connections for its run and needs the root socket of scripts/mariadb.
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/testing/stall_relay.h"
#include "merchant/pkg/db/testing/test_database.h"
#include "tarvel/runtime/loop_group.h"

namespace {

using base::DeadlineClock;
using std::chrono::milliseconds;
using tarvel::runtime::Async;

constexpr int kExecute = 0x17;
constexpr std::string_view kLookup = "SELECT id, name FROM mch WHERE id > ?";

db::testing::TestServer server;
std::unique_ptr<tarvel::runtime::LoopGroup> loops;

Async<base::Error> lookup(std::shared_ptr<db::Pool> pool, std::string sql) {
  const db::Arg args[] = {int64_t{0}};
  base::Result<db::Rows> rows = co_await pool->QueryAsync(sql, args);
  if (!rows.ok()) co_return rows.error;
  while (rows.value.Next()) {
  }
  co_return rows.value.Err();
}

std::future<base::Error> start(std::shared_ptr<db::Pool> pool, DeadlineClock::time_point deadline,
                               std::string sql = std::string(kLookup)) {
  auto answer = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> got = answer->get_future();
  const base::DeadlineScope scope(deadline);
  tarvel::runtime::Spawn(loops->Next(), lookup(std::move(pool), std::move(sql)),
                         [answer](base::Error err) { answer->set_value(std::move(err)); });
  return got;
}

// Milliseconds an empty task takes through the loop, or -1 when it is not run within 5 s.
double echo() {
  auto done = std::make_shared<std::promise<void>>();
  const auto sent = std::chrono::steady_clock::now();
  loops->Next().Post([done] { done->set_value(); });
  if (done->get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
}

double sinceMs(DeadlineClock::time_point from) {
  return std::chrono::duration<double, std::milli>(DeadlineClock::now() - from).count();
}

// A plain connection of the test user, for sampling the server.
struct Session {
  MYSQL* mysql = mysql_init(nullptr);
  explicit Session(const std::string& database = "") {
    if (mysql_real_connect(mysql, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                           database.empty() ? nullptr : database.c_str(), server.port, nullptr,
                           0) == nullptr) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(mysql));
      std::exit(1);
    }
  }
  ~Session() { mysql_close(mysql); }
  int64_t number(const std::string& sql) {
    int64_t value = -1;
    if (mysql_query(mysql, sql.c_str()) != 0) return -1;
    if (MYSQL_RES* result = mysql_store_result(mysql)) {
      if (MYSQL_ROW row = mysql_fetch_row(result); row != nullptr && row[0] != nullptr) {
        value = std::atoll(row[0]);
      }
      mysql_free_result(result);
    }
    return value;
  }
  int64_t connects() {
    return number(
        "SELECT VARIABLE_VALUE FROM information_schema.global_status "
        "WHERE VARIABLE_NAME = 'CONNECTIONS'");
  }
};

std::shared_ptr<db::Pool> openPool(const std::string& database, int max_idle, int max_open) {
  db::PoolOptions options = server.Options(database);
  options.max_idle = max_idle;
  options.max_open = max_open;
  return db::Pool::Open(options);
}

// Callers in a closed loop, each starting its next query when the last one ended, until
// `stop`. Counts calls and errors by text.
struct Callers {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::mutex mutex;
  std::map<std::string, int64_t> errors;  // guarded by mutex
  std::vector<std::thread> threads;

  Callers(int count, std::shared_ptr<db::Pool> pool, milliseconds limit) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, pool, limit] {
        while (!stop) {
          const DeadlineClock::time_point deadline =
              limit.count() > 0 ? DeadlineClock::now() + limit : base::kNoDeadline;
          const base::Error err = start(pool, deadline).get();
          ++calls;
          if (err) {
            std::lock_guard lock(mutex);
            ++errors[err.text()];
          }
        }
      });
    }
  }
  void Stop() {
    stop = true;
    for (std::thread& thread : threads) thread.join();
  }
  int64_t failed() {
    std::lock_guard lock(mutex);
    int64_t total = 0;
    for (const auto& [text, count] : errors) total += count;
    return total;
  }
};

void wedge() {
  auto relay = db::testing::StallRelay::Start(server.host, server.port);
  if (!relay.ok()) {
    std::fprintf(stderr, "%s\n", relay.error.text().c_str());
    std::exit(1);
  }
  db::PoolOptions options = server.Options();
  options.host = "127.0.0.1";
  options.port = relay.value->port();
  options.max_idle = 2;
  options.max_open = 2;
  auto pool = db::Pool::Open(options);
  (void)start(pool, base::kNoDeadline).get();  // a connection, the statement prepared
  relay.value->HoldAnswer(kExecute, 20);
  const DeadlineClock::time_point began = DeadlineClock::now();
  std::future<base::Error> call = start(pool, began + milliseconds(500));
  const bool answered = call.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  const double answered_ms = sinceMs(began);
  const double during = echo();
  std::this_thread::sleep_until(began + std::chrono::seconds(2));
  relay.value->Release();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double after = echo();
  const db::PoolStats stats = pool->Stats();
  std::printf(
      "wedge: %s; loop echo during the stall %s, 1 s after the link resumed %s; pool "
      "open=%d idle=%d\n",
      answered ? ("answered after " + std::to_string(static_cast<int>(answered_ms)) +
                  " ms: " + call.get().text())
                     .c_str()
               : "not answered within 2 s",
      during < 0 ? "none within 5 s" : (std::to_string(during) + " ms").c_str(),
      after < 0 ? "none within 5 s" : (std::to_string(after) + " ms").c_str(), stats.open,
      stats.idle);
  std::fflush(stdout);
  // A wedged loop never ends its thread: leave without joining it.
  if (!answered || during < 0 || after < 0) _exit(0);
}

void stall() {
  db::testing::ScratchDatabase scratch(server);
  if (scratch.error()) {
    std::fprintf(stderr, "%s\n", scratch.error().text().c_str());
    std::exit(1);
  }
  (void)scratch.Run("INSERT INTO mch (id, name) VALUES (1, 'acme')");
  Session sampler;
  auto pool = openPool(scratch.name(), 16, 16);
  db::testing::TableLock lock(server, scratch.name(), "mch");
  const DeadlineClock::time_point began = DeadlineClock::now();
  Callers callers(64, pool, milliseconds(50));
  std::this_thread::sleep_for(milliseconds(500));  // settled in
  const int64_t connects_before = sampler.connects();
  const DeadlineClock::time_point measured = DeadlineClock::now();
  int64_t most = 0;
  // The lock's own session is one of the database's connections.
  const std::string count =
      "SELECT COUNT(*) - 1 FROM information_schema.processlist WHERE db = '" + scratch.name() + "'";
  while (DeadlineClock::now() < measured + std::chrono::seconds(4)) {
    most = std::max(most, sampler.number(count));
    std::this_thread::sleep_for(milliseconds(20));
  }
  const double seconds = sinceMs(measured) / 1000;
  const int64_t connects = sampler.connects() - connects_before;
  std::this_thread::sleep_until(began + std::chrono::seconds(5));
  lock.Unlock();
  callers.Stop();
  std::printf(
      "stall: max_open 16, 64 callers at 50 ms: at most %lld connections of the pool at "
      "the server, %.0f connects/s, %lld calls (%lld failed)\n",
      static_cast<long long>(most), static_cast<double>(connects) / seconds,
      static_cast<long long>(callers.calls.load()), static_cast<long long>(callers.failed()));
}

void refused() {
  Session sampler;
  const int64_t max_connections = sampler.number("SELECT @@max_connections");
  if (base::Error err = db::testing::RunSqlAsRoot(server, "SET GLOBAL max_connections = 14")) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::exit(1);
  }
  {
    std::vector<std::unique_ptr<Session>> held;
    for (int i = 0; i < 9; ++i)
      held.push_back(std::make_unique<Session>());  // with the sampler: 10
    auto pool = openPool(server.database, 16, 16);
    Callers callers(32, pool, milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    callers.Stop();
    const db::PoolStats stats = pool->Stats();
    std::printf(
        "refused: max_connections 14, 10 held elsewhere, 32 callers for 3 s: %lld calls, "
        "%lld failed; pool open=%d idle=%d\n",
        static_cast<long long>(callers.calls.load()), static_cast<long long>(callers.failed()),
        stats.open, stats.idle);
    for (const auto& [text, number] : callers.errors) {
      std::printf("  %lld x %s\n", static_cast<long long>(number), text.c_str());
    }
  }
  (void)db::testing::RunSqlAsRoot(
      server, "SET GLOBAL max_connections = " + std::to_string(max_connections));
}

void churn() {
  Session sampler;
  for (int max_idle : {4, 16}) {
    auto pool = openPool(server.database, max_idle, 16);
    const int64_t connects_before = sampler.connects();
    const DeadlineClock::time_point began = DeadlineClock::now();
    Callers callers(32, pool, milliseconds(0));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    callers.Stop();
    const double seconds = sinceMs(began) / 1000;
    const int64_t connects = sampler.connects() - connects_before;
    std::printf(
        "churn: max_open 16, max_idle %d, 32 callers: %.0f queries/s, %.0f connects/s "
        "(%lld failed)\n",
        max_idle, static_cast<double>(callers.calls.load()) / seconds,
        static_cast<double>(connects) / seconds, static_cast<long long>(callers.failed()));
    pool->Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto loaded = db::testing::LoadTestServer();
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error.text().c_str());
    return 1;
  }
  server = loaded.value;
  mysql_library_init(0, nullptr, nullptr);
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"wedge", "stall", "refused", "churn"};
  for (const std::string& part : parts) {
    // The wedge runs on one loop, so that its echo goes where its query ran; the others on as
    // many loops as a service on 4 cores has.
    auto started = tarvel::runtime::LoopGroup::Start(part == "wedge" ? 1 : 4, "benchloop");
    if (!started.ok()) return 1;
    loops = std::move(started.value);
    if (part == "wedge") {
      wedge();
    } else if (part == "stall") {
      stall();
    } else if (part == "refused") {
      refused();
    } else if (part == "churn") {
      churn();
    } else {
      std::fprintf(stderr, "unknown part %s (wedge, stall, refused, churn)\n", part.c_str());
      return 2;
    }
    std::fflush(stdout);
    loops.reset();
  }
  return 0;
}
