// Queries under a caller's deadline (base::DeadlineScope): the wait for a connection and the
// statement itself end at it, and a query whose deadline has passed does not start.
#include "base/deadline.h"

#include <gtest/gtest.h>

#include "merchant/pkg/db/connection.h"
#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/statement_time.h"
#include "merchant/pkg/db/testing/test_database.h"

namespace db {
namespace {

using base::DeadlineClock;
using std::chrono::milliseconds;

TEST(TimedStatementTest, RoundsUpToAPowerOfTwoMilliseconds) {
  struct Case {
    int64_t millis;
    const char* prefix;
  };
  const Case kCases[] = {
      {0, "0.001"},  {1, "0.001"},   {3, "0.004"},    {64, "0.064"},
      {65, "0.128"}, {999, "1.024"}, {1000, "1.024"}, {5000, "8.192"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(TimedStatement("SELECT 1", milliseconds(c.millis)),
              std::string("SET STATEMENT max_statement_time=") + c.prefix + " FOR SELECT 1");
  }
}

class QueryDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::LoadTestServer();
    ASSERT_TRUE(server.ok()) << server.error.text();
    server_ = server.value;
  }

  // A pool of at most one connection, so that which connection a query gets is known.
  std::shared_ptr<Pool> openSingle(const std::string& database) {
    PoolOptions options = server_.Options(database);
    options.max_idle = 1;
    options.max_open = 1;
    return Pool::Open(options);
  }

  testing::TestServer server_;
};

TEST_F(QueryDeadlineTest, AQueryWaitingForAConnectionGivesUpAtItsDeadline) {
  auto pool = openSingle(server_.database);
  auto holding = pool->Query("SELECT 1");
  ASSERT_TRUE(holding.ok()) << holding.error.text();
  {
    const base::DeadlineScope scope(DeadlineClock::now() + milliseconds(100));
    EXPECT_TRUE(pool->Query("SELECT 2").error.Is(base::ErrDeadlineExceeded));
  }
  EXPECT_EQ(pool->Stats().waits, 1);
  holding = base::Result<Rows>();
  // Its deadline passed, a query does not start even with a connection free.
  {
    const base::DeadlineScope scope(DeadlineClock::now() - milliseconds(1));
    EXPECT_TRUE(pool->Query("SELECT 3").error.Is(base::ErrDeadlineExceeded));
  }
  EXPECT_TRUE(pool->Query("SELECT 4").ok());
}

TEST_F(QueryDeadlineTest, TheServerStopsAStatementWaitingForALockAtItsDeadline) {
  testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  testing::TableLock lock(server_, scratch.name(), "mch");
  ASSERT_TRUE(lock.error().ok()) << lock.error().text();

  auto pool = openSingle(scratch.name());
  const Arg args[] = {std::string_view("acme")};
  {
    const base::DeadlineScope scope(DeadlineClock::now() + milliseconds(300));
    base::Result<Rows> rows = pool->Query("SELECT id FROM mch WHERE name=?", args);
    EXPECT_TRUE(rows.error.Is(base::ErrDeadlineExceeded)) << rows.error.text();
    EXPECT_EQ(rows.error.text(),
              "sql: the statement was stopped at its deadline: deadline exceeded");
  }
  // The connection came back sound and is used again, with no limit of time.
  auto other = pool->Query("SELECT 5");
  ASSERT_TRUE(other.ok()) << other.error.text();
  EXPECT_EQ(pool->Stats().open, 1);
  other = base::Result<Rows>();

  lock.Unlock();
  const base::DeadlineScope scope(DeadlineClock::now() + milliseconds(60'000));
  auto rows = pool->Query("SELECT id FROM mch WHERE name=?", args);
  ASSERT_TRUE(rows.ok()) << rows.error.text();
  EXPECT_FALSE(rows.value.Next());
}

}  // namespace
}  // namespace db
