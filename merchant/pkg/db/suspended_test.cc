// Queries of coroutines on event loops (QueryAsync): they suspend while they wait for a
// connection or for the server, hold no thread meanwhile, and keep the pool's rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/eventually.h"
#include "base/thread_count.h"
#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/testing/stall_relay.h"
#include "merchant/pkg/db/testing/test_database.h"
#include "tarvel/runtime/loop_group.h"

namespace db {
namespace {

using base::DeadlineClock;
using std::chrono::milliseconds;
using tarvel::runtime::Async;

// The first column of every row of `sql`, joined by ",", or the error's text; on the loop.
Async<std::string> columnOf(std::shared_ptr<Pool> pool, std::string sql, std::string arg) {
  const Arg args[] = {std::string_view(arg)};
  base::Result<Rows> rows =
      co_await pool->QueryAsync(sql, arg.empty() ? std::span<const Arg>() : std::span(args));
  if (!rows.ok()) co_return "error: " + rows.error.text();
  std::string joined;
  while (rows.value.Next()) {
    std::string value;
    if (base::Error err = rows.value.Scan(&value)) co_return "error: " + err.text();
    joined += (joined.empty() ? "" : ",") + value;
  }
  co_return joined;
}

class SuspendedQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::LoadTestServer();
    ASSERT_TRUE(server.ok()) << server.error.text();
    server_ = server.value;
    auto loops = tarvel::runtime::LoopGroup::Start(2, "dbloop");
    ASSERT_TRUE(loops.ok());
    loops_ = std::move(loops.value);
  }

  std::shared_ptr<Pool> open(const std::string& database, int max_idle, int max_open) {
    PoolOptions options = server_.Options(database);
    options.max_idle = max_idle;
    options.max_open = max_open;
    return Pool::Open(options);
  }

  // Starts `sql` on the next loop, under `deadline`.
  std::future<std::string> start(std::shared_ptr<Pool> pool, std::string sql, std::string arg = "",
                                 DeadlineClock::time_point deadline = base::kNoDeadline) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = answer->get_future();
    const base::DeadlineScope scope(deadline);
    tarvel::runtime::Spawn(loops_->Next(),
                           columnOf(std::move(pool), std::move(sql), std::move(arg)),
                           [answer](std::string text) { answer->set_value(std::move(text)); });
    return got;
  }

  // Whether `count` statements of this test wait for the lock on the server.
  bool waitingForLock(const std::string& database, int count) {
    auto side = open(database, 0, 0);
    auto rows = side->Query(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE db=? AND "
        "state LIKE 'Waiting for table%'",
        std::vector<Arg>{std::string_view(database)});
    int64_t waiting = -1;
    if (rows.ok() && rows.value.Next()) (void)rows.value.Scan(&waiting);
    return waiting == count;
  }

  testing::TestServer server_;
  std::unique_ptr<tarvel::runtime::LoopGroup> loops_;
};

TEST_F(SuspendedQueryTest, HundredSuspendedQueriesHoldNoThread) {
  testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  ASSERT_TRUE(scratch.Run("INSERT INTO mch (id, name) VALUES (7, 'acme')").ok());
  // Ten wait for the server, ninety for one of those ten connections.
  auto pool = open(scratch.name(), 10, 10);
  ASSERT_TRUE(pool->Ping().ok());
  const size_t threads_before = base::ThreadCount();
  testing::TableLock lock(server_, scratch.name(), "mch");
  ASSERT_TRUE(lock.error().ok()) << lock.error().text();
  const size_t threads_locked = base::ThreadCount();

  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(start(pool, "SELECT id FROM mch WHERE name=?", "acme"));
  }
  // Every query has started: ten wait on the server and the rest in the pool (a loaded machine
  // may start the last ones well after the first ten reach the lock).
  ASSERT_TRUE(base::Eventually(
      [&] { return waitingForLock(scratch.name(), 10) && pool->Stats().waits >= 90; }));
  const size_t threads_waiting = base::ThreadCount();
  std::printf(
      "threads of the test process\n"
      "  idle, 2 loops          %zu\n"
      "  with the lock held     %zu\n"
      "  100 queries suspended  %zu\n",
      threads_before, threads_locked, threads_waiting);
  EXPECT_EQ(threads_waiting, threads_locked);
  EXPECT_EQ(pool->Stats().open, 10);

  lock.Unlock();
  for (std::future<std::string>& call : calls) EXPECT_EQ(call.get(), "7");
}

TEST_F(SuspendedQueryTest, ABrokenReusedConnectionUnderASuspendedQueryIsReplaced) {
  testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  ASSERT_TRUE(scratch.Run("INSERT INTO mch (id, name) VALUES (8, 'acme')").ok());
  auto pool = open(scratch.name(), 1, 0);
  const std::string idle_id = start(pool, "SELECT CONNECTION_ID()").get();
  testing::TableLock lock(server_, scratch.name(), "mch");
  ASSERT_TRUE(lock.error().ok());

  auto waiting = start(pool, "SELECT id FROM mch WHERE name=?", "acme");
  ASSERT_TRUE(base::Eventually([&] { return waitingForLock(scratch.name(), 1); }));
  // The connection the query was sent on, reused from the idle list, dies under it: the query
  // runs again on a new connection and waits for the lock there.
  ASSERT_TRUE(testing::RunSql(server_, scratch.name(), "KILL " + idle_id).ok());
  ASSERT_TRUE(base::Eventually([&] { return waitingForLock(scratch.name(), 1); }));
  EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  lock.Unlock();
  EXPECT_EQ(waiting.get(), "8");
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_NE(start(pool, "SELECT CONNECTION_ID()").get(), idle_id);
}

TEST_F(SuspendedQueryTest, TheDeadlineResumesASuspendedQueryAndItsConnectionSettles) {
  testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  auto pool = open(scratch.name(), 1, 1);
  const std::string id = start(pool, "SELECT CONNECTION_ID()").get();
  testing::TableLock lock(server_, scratch.name(), "mch");
  ASSERT_TRUE(lock.error().ok());

  // One suspended on the server, one waiting for the only connection.
  const DeadlineClock::time_point deadline = DeadlineClock::now() + milliseconds(1000);
  auto on_server = start(pool, "SELECT id FROM mch", "", deadline);
  ASSERT_TRUE(base::Eventually([&] { return waitingForLock(scratch.name(), 1); }));
  auto for_connection = start(pool, "SELECT 'second'", "", deadline);
  EXPECT_EQ(on_server.get(),
            "error: sql: the statement was given up at its deadline: deadline exceeded");
  EXPECT_EQ(for_connection.get(), "error: deadline exceeded");
  EXPECT_GE(DeadlineClock::now(), deadline);
  // The server still runs the statement, until its own time limit: the connection keeps its
  // place meanwhile, and then comes back to the pool.
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_TRUE(base::Eventually([&] { return waitingForLock(scratch.name(), 0); }));
  EXPECT_TRUE(base::Eventually([&] { return pool->Stats().idle == 1; }));
  EXPECT_EQ(start(pool, "SELECT CONNECTION_ID()").get(), id);

  // A slow query holds back no other query of its loop.
  auto wide = open(scratch.name(), 2, 2);
  auto slow = start(wide, "SELECT id FROM mch");
  ASSERT_TRUE(base::Eventually([&] { return waitingForLock(scratch.name(), 1); }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(start(wide, "SELECT 'quick'").get(), "quick");
  lock.Unlock();
  EXPECT_EQ(slow.get(), "");
  EXPECT_EQ(start(pool, "SELECT 'after'").get(), "after");
}

// A server that refuses one connection more, as one at max_connections does: the queries wait
// for the connections the pool has, and the pool tries to open more only now and then.
TEST_F(SuspendedQueryTest, AQueryWhoseOpenIsRefusedWaitsForAPooledConnection) {
  const std::string user = "capped" + std::to_string(getpid());
  ASSERT_TRUE(testing::RunSqlAsRoot(
                  server_, fmt::format("CREATE USER '{0}'@'127.0.0.1' IDENTIFIED BY 'capped-pw' "
                                       "WITH MAX_USER_CONNECTIONS 3; GRANT SELECT ON `{1}`.* TO "
                                       "'{0}'@'127.0.0.1'",
                                       user, server_.database))
                  .ok());
  auto relay = testing::StallRelay::Start(server_.host, server_.port);
  ASSERT_TRUE(relay.ok()) << relay.error.text();
  PoolOptions options = server_.Options(server_.database);
  options.host = "127.0.0.1";
  options.port = relay.value->port();
  options.user = user;
  options.password = "capped-pw";
  options.max_idle = 8;
  options.max_open = 8;
  auto pool = Pool::Open(options);

  const auto started = DeadlineClock::now();
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 16; ++i) {
      calls.push_back(
          start(pool, "SELECT SLEEP(0.02)", "", DeadlineClock::now() + milliseconds(10'000)));
    }
    for (auto& call : calls) EXPECT_EQ(call.get(), "0");
  }
  const double seconds = std::chrono::duration<double>(DeadlineClock::now() - started).count();
  std::printf("80 queries in %.2f s with 3 connections: %d attempts to connect\n", seconds,
              relay.value->Accepted());
  EXPECT_EQ(pool->Stats().open, 3);
  // The first eight at once (the pool's room), then paced: retries after 25 ms, doubling to
  // 800 ms.
  EXPECT_LE(relay.value->Accepted(), 8 + 6 + static_cast<int>(seconds / 0.8) + 1);
  pool->Close();
  ASSERT_TRUE(testing::RunSqlAsRoot(server_, fmt::format("DROP USER '{}'@'127.0.0.1'", user)).ok());
}

TEST_F(SuspendedQueryTest, CloseEndsSuspendedWaitsForAConnection) {
  testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  auto pool = open(scratch.name(), 1, 1);
  testing::TableLock lock(server_, scratch.name(), "mch");
  ASSERT_TRUE(lock.error().ok());
  auto holding = start(pool, "SELECT id FROM mch");
  ASSERT_TRUE(base::Eventually([&] { return waitingForLock(scratch.name(), 1); }));
  auto queued = start(pool, "SELECT 1");
  ASSERT_TRUE(base::Eventually([&] { return pool->Stats().waits == 1; }));
  pool->Close();
  EXPECT_EQ(queued.get(), "error: " + ErrDatabaseClosed.text());
  lock.Unlock();
  EXPECT_EQ(holding.get(), "");
  EXPECT_EQ(pool->Stats().open, 0);
}

}  // namespace
}  // namespace db
