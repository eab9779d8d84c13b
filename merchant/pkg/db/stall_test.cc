// Suspended queries on a link that goes silent: whatever libmariadb call is waiting when the
// deadline passes, the caller is answered at its deadline, its loop stays free, and the
// connection is neither leaked nor left to block anyone. A relay between the pool and the test
// server holds the server's answer to one command after a given number of its bytes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/eventually.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/testing/loop_probe.h"
#include "merchant/pkg/db/testing/stall_relay.h"
#include "merchant/pkg/db/testing/test_database.h"
#include "tarvel/runtime/loop_group.h"

namespace db {
namespace {

using base::DeadlineClock;
using std::chrono::milliseconds;
using tarvel::runtime::Async;
using testing::StallRelay;

constexpr int kPing = 0x0e;
constexpr int kPrepare = 0x16;
constexpr int kExecute = 0x17;
constexpr milliseconds kDeadline(300);

// One column of about 1.5 MB over 3000 rows: an answer that takes many reads.
constexpr std::string_view kLarge =
    "SELECT REPEAT('x', 500) FROM information_schema.collations a, "
    "information_schema.collations b LIMIT 3000";
constexpr std::string_view kSmall = "SELECT id FROM mch WHERE id > ?";

Async<base::Error> queryAll(std::shared_ptr<Pool> pool, std::string sql, bool with_arg) {
  const Arg args[] = {int64_t{0}};
  base::Result<Rows> rows = co_await pool->QueryAsync(
      sql, with_arg ? std::span<const Arg>(args) : std::span<const Arg>());
  if (!rows.ok()) co_return rows.error;
  while (rows.value.Next()) {
  }
  co_return rows.value.Err();
}

Async<base::Error> ping(std::shared_ptr<Pool> pool) { co_return co_await pool->PingAsync(); }

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::LoadTestServer();
    ASSERT_TRUE(server.ok()) << server.error.text();
    server_ = server.value;
    auto relay = StallRelay::Start(server_.host, server_.port);
    ASSERT_TRUE(relay.ok()) << relay.error.text();
    relay_ = std::move(relay.value);
    // One loop, so that the echo below runs where the stalled query ran.
    auto loops = tarvel::runtime::LoopGroup::Start(1, "stalloop");
    ASSERT_TRUE(loops.ok());
    loops_ = std::move(loops.value);
  }

  void TearDown() override {
    if (relay_ != nullptr) relay_->Release();
    loops_.reset();
  }

  std::shared_ptr<Pool> openPool(milliseconds settle_grace = milliseconds(300)) {
    PoolOptions options = server_.Options();
    options.host = "127.0.0.1";
    options.port = relay_->port();
    options.max_idle = 1;
    options.max_open = 1;
    options.settle_grace = settle_grace;
    return Pool::Open(options);
  }

  // Runs `work` on the loop under the test's deadline.
  std::future<base::Error> start(Async<base::Error> work, DeadlineClock::time_point deadline) {
    return testing::StartOnLoop(loops_->Next(), std::move(work), deadline);
  }

  base::Error run(Async<base::Error> work) {
    return start(std::move(work), base::kNoDeadline).get();
  }

  milliseconds echo() { return testing::LoopEcho(loops_->Next()); }

  // Bytes of the server's answer to what `work` sends, measured on a run through the relay.
  uint64_t answerBytes(Async<base::Error> work) {
    const uint64_t before = relay_->ServerBytes();
    EXPECT_TRUE(run(std::move(work)).ok());
    return relay_->ServerBytes() - before;
  }

  // The checks every stall ends with: after the link comes back, every connection the relay
  // sees belongs to the pool, none is in use, and the pool serves again.
  void expectRecovered(const std::shared_ptr<Pool>& pool) {
    relay_->Release();
    EXPECT_TRUE(base::Eventually([&] {
      const PoolStats stats = pool->Stats();
      return stats.open == stats.idle && relay_->Connections() == stats.open;
    })) << "open "
        << pool->Stats().open << ", idle " << pool->Stats().idle << ", relayed "
        << relay_->Connections();
    EXPECT_TRUE(run(queryAll(pool, std::string(kSmall), true)).ok());
    EXPECT_EQ(pool->Stats().open, 1);
    EXPECT_EQ(pool->Stats().idle, 1);
    EXPECT_TRUE(base::Eventually([&] { return relay_->Connections() == 1; }));
  }

  // Holds the answer to `command` after `bytes`, runs `work` under a deadline and checks that
  // it ends with ErrDeadlineExceeded at the deadline while the link is still silent, and that
  // the loop answers at once.
  void expectAnsweredAtDeadline(int command, size_t bytes, Async<base::Error> work) {
    relay_->HoldAnswer(command, bytes);
    const DeadlineClock::time_point deadline = DeadlineClock::now() + kDeadline;
    std::future<base::Error> done = start(std::move(work), deadline);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "not answered";
    const base::Error err = done.get();
    EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.text();
    EXPECT_GE(DeadlineClock::now(), deadline);
    EXPECT_TRUE(relay_->Holding()) << "the hold did not take effect";
    EXPECT_LT(echo(), milliseconds(10));
  }

  testing::TestServer server_;
  std::unique_ptr<StallRelay> relay_;
  std::unique_ptr<tarvel::runtime::LoopGroup> loops_;
};

// Stalls of the answer to each command the pool sends from a loop, after 0, 1 and 20 bytes and
// in its middle.
TEST_F(StallTest, EveryCallAnswersAtTheDeadlineAndFreesItsLoop) {
  struct Case {
    const char* name;
    int command;
    size_t bytes;  // 0: the middle of the answer (measured)
    bool large;    // the statement with a large result
  };
  const Case kCases[] = {
      {"connect after 0", StallRelay::kGreeting, 0, false},
      {"connect after 1", StallRelay::kGreeting, 1, false},
      {"connect after 20", StallRelay::kGreeting, 20, false},
      {"prepare after 0", kPrepare, 0, false},
      {"prepare after 1", kPrepare, 1, false},
      {"prepare after 20", kPrepare, 20, false},
      {"prepare in the middle", kPrepare, 0, true},
      {"execute after 0", kExecute, 0, false},
      {"execute after 1", kExecute, 1, false},
      {"execute after 20", kExecute, 20, false},
      {"fetch of rows in the middle", kExecute, 0, true},
      {"ping after 0", kPing, 0, false},
      {"ping after 1", kPing, 1, false},
      {"ping in the middle", kPing, 5, false},
  };
  int row = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = openPool();
    // A statement text of its own, so that each row prepares it anew.
    const std::string sql =
        std::string(c.large ? kLarge : kSmall) + " /* row " + std::to_string(++row) + " */";
    auto work = [&] { return c.command == kPing ? ping(pool) : queryAll(pool, sql, !c.large); };
    size_t bytes = c.bytes;
    if (c.command != StallRelay::kGreeting) {
      // An idle connection, so that the stalled run does not open one. Measured runs have no
      // deadline and so a statement text of their own: the stalled run prepares anew.
      ASSERT_TRUE(run(ping(pool)).ok());
      if (bytes == 0 && c.large) {
        const uint64_t both = answerBytes(work());
        const uint64_t execute = answerBytes(work());
        bytes = c.command == kPrepare ? (both - execute) / 2 : execute / 2;
      }
    }
    expectAnsweredAtDeadline(c.command, bytes, work());
    expectRecovered(pool);
    pool->Close();
    EXPECT_TRUE(base::Eventually([&] { return relay_->Connections() == 0; }));
  }
}

// The deadline passes in the execute; the answer comes while the connection settles, and the
// link goes silent again in the middle of the rows the settling reads and frees: the settling
// gives up (shuts the connection down) and the pool opens another one.
TEST_F(StallTest, ASettlingConnectionThatStallsAgainIsClosed) {
  auto pool = openPool();
  const std::string sql = fmt::format("{} /* settles */", kLarge);
  ASSERT_TRUE(run(ping(pool)).ok());
  const uint64_t answer = answerBytes(queryAll(pool, sql, false));
  expectAnsweredAtDeadline(kExecute, 20, queryAll(pool, sql, false));
  relay_->Forward(answer / 2);
  ASSERT_TRUE(base::Eventually([&] { return relay_->Holding(); }));
  EXPECT_LT(echo(), milliseconds(10));
  EXPECT_TRUE(base::Eventually([&] { return pool->Stats().open == 0; }));
  expectRecovered(pool);
}

// Closing the pool, or stopping the loop, while a connection settles: the connection is closed
// once it settles, or at once when its loop goes; its place is given back either way.
TEST_F(StallTest, ASettlingConnectionIsClosedWhenThePoolClosesOrItsLoopStops) {
  auto closing = openPool(milliseconds(60'000));
  ASSERT_TRUE(run(ping(closing)).ok());
  expectAnsweredAtDeadline(kExecute, 20, queryAll(closing, std::string(kSmall), true));
  EXPECT_EQ(closing->Stats().open, 1);
  closing->Close();
  relay_->Release();
  EXPECT_TRUE(
      base::Eventually([&] { return closing->Stats().open == 0 && relay_->Connections() == 0; }));

  auto stopping = openPool(milliseconds(60'000));
  ASSERT_TRUE(run(ping(stopping)).ok());
  expectAnsweredAtDeadline(kExecute, 20, queryAll(stopping, std::string(kSmall), true));
  EXPECT_EQ(stopping->Stats().open, 1);
  loops_.reset();
  EXPECT_EQ(stopping->Stats().open, 0);
  EXPECT_TRUE(base::Eventually([&] { return relay_->Connections() == 0; }));
}

// A connection whose statement cache is full closes its statements (COM_STMT_CLOSE, no answer)
// before the next one executes, and that execute stalls.
TEST_F(StallTest, ClosingStatementsOnAStalledLinkDoesNotWait) {
  auto pool = openPool();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(run(queryAll(pool, "SELECT " + std::to_string(i), false)).ok());
  }
  expectAnsweredAtDeadline(kExecute, 0, queryAll(pool, "SELECT 'one more'", false));
  expectRecovered(pool);
}

// A table lock with calls that give up after 50 ms: the server goes on with each statement until
// its time limit, and the pool waits for it rather than opening more connections.
TEST_F(StallTest, AbandonedQueriesKeepTheirPlacesUntilTheirStatementsEnd) {
  testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  testing::TableLock lock(server_, scratch.name(), "mch");
  ASSERT_TRUE(lock.error().ok()) << lock.error().text();
  PoolOptions options = server_.Options(scratch.name());
  options.host = "127.0.0.1";
  options.port = relay_->port();
  options.max_idle = 4;
  options.max_open = 4;
  auto pool = Pool::Open(options);

  constexpr int kCallers = 16;
  constexpr int kRounds = 20;
  int most_connections = 0;
  for (int round = 0; round < kRounds; ++round) {
    const DeadlineClock::time_point deadline = DeadlineClock::now() + milliseconds(50);
    std::vector<std::future<base::Error>> calls;
    for (int i = 0; i < kCallers; ++i) {
      calls.push_back(start(queryAll(pool, "SELECT id FROM mch", false), deadline));
    }
    for (auto& call : calls) {
      while (call.wait_for(milliseconds(5)) != std::future_status::ready) {
        most_connections = std::max(most_connections, relay_->Connections());
      }
      const base::Error err = call.get();
      EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.text();
    }
    most_connections = std::max(most_connections, relay_->Connections());
  }
  std::printf("under the lock: at most %d connections, %d opened, for %d calls\n", most_connections,
              relay_->Accepted(), kCallers * kRounds);
  EXPECT_LE(most_connections, 4);
  EXPECT_LE(relay_->Accepted(), 4);

  lock.Unlock();
  EXPECT_TRUE(base::Eventually([&] { return pool->Stats().idle == pool->Stats().open; }));
  EXPECT_TRUE(run(queryAll(pool, "SELECT id FROM mch", false)).ok());
  EXPECT_LE(relay_->Accepted(), 4);
}

}  // namespace
}  // namespace db
