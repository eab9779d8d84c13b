/*
 * Runs the pool's blocking calls against the server that LoadTestServer describes. Each test
 * builds its own pool with limits chosen so that it knows which connection a query will get, then
 * judges the outcome by the rows read, the error text, the server's CONNECTION_ID() or the pool's
 * Stats. Since a Rows holds its connection until it is closed or destroyed, the scopes around rows
 * matter: they decide when a connection is back in the pool and may be counted or reused.
 */
#include "merchant/pkg/db/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/testing/test_database.h"

namespace db {
namespace {

using ::testing::HasSubstr;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::LoadTestServer();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with empty
    // server settings.
    ASSERT_TRUE(server.ok()) << server.error.text();
    server_ = server.value;
  }

  std::shared_ptr<Pool> open(int max_idle, int max_open) {
    PoolOptions options = server_.Options();
    options.max_idle = max_idle;
    options.max_open = max_open;
    return Pool::Open(options);
  }

  // The first column of the only row of `sql`, as text.
  static std::string queryText(Pool& pool, std::string_view sql, std::span<const Arg> args = {}) {
    auto rows = pool.Query(sql, args);
    EXPECT_TRUE(rows.ok()) << rows.error.text();
    std::string value;
    if (rows.ok() && rows.value.Next()) {
      EXPECT_TRUE(rows.value.Scan(&value).ok());
    }
    // Next returns false both at the end and on a failure; Err tells them apart. Returning then
    // destroys the rows, which puts the connection back before the caller's next query.
    EXPECT_TRUE(rows.value.Err().ok());
    return value;
  }

  testing::TestServer server_;
};

TEST_F(PoolTest, ReadsEveryColumnKindByPosition) {
  auto pool = open(2, 0);
  auto rows = pool->Query(
      "SELECT 1, -5, CAST(18446744073709551615 AS UNSIGNED), 'text', "
      "CAST('2024-01-02 03:04:05.120' AS DATETIME(3)), CAST('2024-01-02' AS DATE), "
      "CAST('12:34:56' AS TIME), 1.5, NULL");
  ASSERT_TRUE(rows.ok()) << rows.error.text();
  ASSERT_TRUE(rows.value.Next());
  // The unsigned value is 2^64 - 1, too large for int64_t, so it is read as text.
  int8_t tiny = 0;
  int64_t negative = 0;
  std::string big, text, datetime, date, time, decimal, null_text;
  EXPECT_THAT(
      rows.value.Scan(&tiny, &negative, &big, &text, &datetime, &date, &time, &decimal, &null_text)
          .text(),
      HasSubstr("sql: Scan error on column index 8, name \"NULL\": converting NULL to "
                "string is unsupported"));
  // The failed Scan had already stored the columns before index 8, so their values can still be
  // checked. The DATETIME(3) fraction .120 comes out as .12, without its trailing zero.
  EXPECT_EQ(tiny, 1);
  EXPECT_EQ(negative, -5);
  EXPECT_EQ(big, "18446744073709551615");
  EXPECT_EQ(text, "text");
  EXPECT_EQ(datetime, "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(date, "2024-01-02T00:00:00Z");
  EXPECT_EQ(time, "12:34:56");
  EXPECT_EQ(decimal, "1.5");
  EXPECT_FALSE(rows.value.Next());
  EXPECT_TRUE(rows.value.Err().ok());
}

TEST_F(PoolTest, ScanMisuseAndConversionErrorsNameTheColumn) {
  auto pool = open(2, 0);
  auto rows = pool->Query("SELECT 300 AS big, 'x' AS word");
  ASSERT_TRUE(rows.ok()) << rows.error.text();
  int8_t small = 0;
  int64_t number = 0;
  std::string word;
  // The order of these calls matters: this one must come before the first Next. The later ones all
  // read the same row, since a failed Scan does not move past it.
  EXPECT_EQ(rows.value.Scan(&number, &word).text(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows.value.Next());
  EXPECT_EQ(rows.value.Scan(&number).text(),
            "sql: expected 2 destination arguments in Scan, not 1");
  // 300 is above 127, the largest int8_t, but fits the int64_t of the next call, which therefore
  // gets as far as column 1.
  EXPECT_EQ(rows.value.Scan(&small, &word).text(),
            "sql: Scan error on column index 0, name \"big\": converting \"300\" to int8: value "
            "out of range");
  EXPECT_EQ(rows.value.Scan(&number, &number).text(),
            "sql: Scan error on column index 1, name \"word\": converting \"x\" to int64: invalid "
            "syntax");
}

TEST_F(PoolTest, ParametersAreBoundNeverWrittenIntoTheStatement) {
  auto pool = open(2, 0);
  // The explicit length 8 keeps the bytes after the NUL, where a plain literal would end. The last
  // value is 1 MiB of letters plus a quote, 1048577 bytes.
  const std::string hostile[] = {
      "x' OR '1'='1",
      std::string("nul\0byte", 8),
      "back\\slash\"quote`tick;--",
      std::string(1 << 20, 'q').append("'"),
  };
  for (const std::string& value : hostile) {
    // Only the first 20 characters label a failure, so the long value does not flood the output.
    SCOPED_TRACE(value.substr(0, 20));
    const Arg args[] = {std::string_view(value), int64_t{-7}};
    auto rows = pool->Query("SELECT ?, ?", args);
    ASSERT_TRUE(rows.ok()) << rows.error.text();
    ASSERT_TRUE(rows.value.Next());
    std::string text;
    int64_t number = 0;
    ASSERT_TRUE(rows.value.Scan(&text, &number).ok());
    EXPECT_EQ(text, value);
    EXPECT_EQ(number, -7);
  }
  // A wrong argument count and a syntax error both come back as errors of Query itself, before
  // there are any rows.
  EXPECT_EQ(pool->Query("SELECT ?").error.text(), "sql: expected 1 arguments, got 0");
  EXPECT_THAT(pool->Query("SELEC nonsense").error.text(), HasSubstr("Error 1064 (42000)"));
}

TEST_F(PoolTest, StatementsArePreparedOncePerConnection) {
  // With max_open 1 each query must use the same connection, and the session counter read below
  // belongs to that connection alone.
  auto pool = open(1, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queryText(*pool, "SELECT 'same'"), "same");
  // Two statements prepared on the one connection: the repeated one and this one.
  auto rows = pool->Query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
  ASSERT_TRUE(rows.ok()) << rows.error.text();
  ASSERT_TRUE(rows.value.Next());
  std::string name;
  int64_t prepared = 0;
  ASSERT_TRUE(rows.value.Scan(&name, &prepared).ok());
  EXPECT_EQ(prepared, 2);
}

TEST_F(PoolTest, KilledIdleConnectionIsReplaced) {
  auto pool = open(1, 0);
  const std::string first = queryText(*pool, "SELECT CONNECTION_ID()");
  // The connection is idle in the pool when it is killed, so the pool learns of it only when the
  // next query fails on it.
  ASSERT_TRUE(testing::RunSql(server_, server_.database, "KILL " + first).ok());
  const std::string second = queryText(*pool, "SELECT CONNECTION_ID()");
  EXPECT_NE(second, first);
  // The same id again shows that the replacement was kept idle and reused. The dead connection
  // gave up its place in the count, so open is 1 and not 2.
  EXPECT_EQ(queryText(*pool, "SELECT CONNECTION_ID()"), second);
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST_F(PoolTest, ConnectionKilledWhileReadingEndsTheRowsAndIsDropped) {
  auto pool = open(1, 0);
  std::string id;
  {
    // Ten million rows make sure that plenty are still unread when the KILL arrives.
    auto rows = pool->Query("SELECT seq, CONNECTION_ID() FROM seq_1_to_10000000");
    ASSERT_TRUE(rows.ok()) << rows.error.text();
    ASSERT_TRUE(rows.value.Next());
    int64_t seq = 0;
    ASSERT_TRUE(rows.value.Scan(&seq, &id).ok());
    ASSERT_TRUE(testing::RunSql(server_, server_.database, "KILL " + id).ok());
    // Rows that had already reached the client may still be returned, so the loop runs until Next
    // gives up and Err is checked only then.
    while (rows.value.Next()) {
    }
    EXPECT_FALSE(rows.value.Err().ok());
  }
  // The rows are destroyed by now, and the pool closed their broken connection instead of keeping
  // it idle.
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_NE(queryText(*pool, "SELECT CONNECTION_ID()"), id);
}

TEST_F(PoolTest, PacketTooLargeDropsTheConnection) {
  auto pool = open(1, 0);
  // The test server takes packets up to 16 MiB and closes the connection after a larger one.
  // Whether the client reads the server's error before its write fails is a matter of timing.
  const std::string huge(17 << 20, 'x');
  const Arg args[] = {std::string_view(huge)};
  // The connection was newly opened for this query, not reused, so the pool does not retry and the
  // error reaches the caller.
  EXPECT_THAT(pool->Query("SELECT ?", args).error.text(),
              ::testing::ContainsRegex("^Error (1153|2006|2013) "));
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(queryText(*pool, "SELECT 'after'"), "after");
}

TEST_F(PoolTest, RowsLeftUnreadAreDiscardedBeforeTheConnectionIsReused) {
  auto pool = open(1, 1);
  {
    auto rows = pool->Query("SELECT seq FROM seq_1_to_100000");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows.value.Next());
  }
  // The only connection allowed is the one the unfinished rows held; if they were still alive
  // here, this query would wait for it forever.
  EXPECT_EQ(queryText(*pool, "SELECT 'next'"), "next");
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST_F(PoolTest, MaxOpenMakesQueriesWaitAndLowersTheIdleLimit) {
  auto pool = open(5, 3);
  constexpr int kThreads = 12;
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const Arg args[] = {int64_t{i}};
        auto rows = pool->Query("SELECT ?", args);
        if (!rows.ok()) {
          ++failures;
          continue;
        }
        // Counted only once Query has returned, and taken back before the rows are destroyed at
        // the end of the iteration, so the count never exceeds the connections really held.
        const int now = ++in_flight;
        int seen = most.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once another thread has stored a value at least as large.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        int64_t value = -1;
        if (!rows.value.Next() || !rows.value.Scan(&value).ok() || value != i) ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --in_flight;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(pool->Stats().open, 3);
  EXPECT_GT(pool->Stats().waits, 0);
  // max_idle 5 was lowered to max_open 3, and with all threads joined each connection is back and
  // idle.
  EXPECT_EQ(pool->Stats().idle, 3);
}

TEST_F(PoolTest, CloseWakesWaitersAndDropsReturnedConnections) {
  auto pool = open(2, 1);
  auto held = pool->Query("SELECT 1");
  ASSERT_TRUE(held.ok());
  base::Error waiter_error;
  // The held rows occupy the only place, so this query has to wait.
  std::thread waiter([&] { waiter_error = pool->Query("SELECT 2").error; });
  while (pool->Stats().waits == 0) std::this_thread::yield();
  // The wait is counted under the pool's mutex, which is let go only by waiting on the condition
  // variable; once it shows in Stats, the thread is already waiting and Close must wake it.
  pool->Close();
  waiter.join();
  EXPECT_EQ(waiter_error, ErrDatabaseClosed);
  // Returned to a closed pool, the connection is closed rather than kept idle, which brings open
  // down to 0.
  held.value.Close();
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(pool->Ping(), ErrDatabaseClosed);
}

TEST_F(PoolTest, ReusedStatementFollowsAChangedTable) {
  testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  ASSERT_TRUE(scratch.Run("CREATE TABLE t (a INT); INSERT INTO t VALUES (7)").ok());
  // One connection, so that the second query reuses the statement prepared by the first.
  PoolOptions options = server_.Options(scratch.name());
  options.max_idle = 1;
  auto pool = Pool::Open(options);
  EXPECT_EQ(queryText(*pool, "SELECT * FROM t"), "7");
  // Both the type of the first column and the number of columns change, from one to two, so a
  // result layout remembered from the first run would no longer fit.
  ASSERT_TRUE(scratch
                  .Run("DELETE FROM t; ALTER TABLE t MODIFY a DATETIME; ALTER TABLE t ADD b "
                       "VARCHAR(8); INSERT INTO t VALUES ('2024-01-02 03:04:05', 'x')")
                  .ok());
  auto rows = pool->Query("SELECT * FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error.text();
  ASSERT_TRUE(rows.value.Next());
  std::string a, b;
  ASSERT_TRUE(rows.value.Scan(&a, &b).ok());
  EXPECT_EQ(a, "2024-01-02T03:04:05Z");
  EXPECT_EQ(b, "x");
}

TEST_F(PoolTest, PingChecksTheServer) {
  // Pool::Open connects to nothing, so a wrong database name shows up only in the Ping that opens
  // the first connection.
  EXPECT_TRUE(open(2, 0)->Ping().ok());
  PoolOptions options = server_.Options("merchant_no_such_database");
  EXPECT_THAT(Pool::Open(options)->Ping().text(), HasSubstr("Error 1049"));
}

}  // namespace
}  // namespace db
