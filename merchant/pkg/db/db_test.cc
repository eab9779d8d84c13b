#include "merchant/pkg/db/db.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/testing/test_database.h"
#include "tarvel/metrics/parse.h"

namespace db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DbRegisterTest : public ::testing::Test {
 protected:
  // The assertion stops a test before its body when no server is configured, so the tests can rely
  // on server_ and addr_.
  void SetUp() override {
    auto server = testing::LoadTestServer();
    ASSERT_TRUE(server.ok()) << server.error.text();
    server_ = server.value;
    addr_ = server_.host + ":" + std::to_string(server_.port);
  }
  void TearDown() override { Close(); }

  // Connections the server has open for `database` (a user sees its own connections), once it
  // reaches `want` or after some seconds: the server ends a closed connection's thread shortly
  // after the client has gone.
  int64_t serverConnections(const std::string& database, int64_t want) {
    // Starts at -1, which no real count equals, so at least one query runs. With 100 tries and 50
    // ms between them it gives up after about five seconds and returns the last count, for the
    // caller's assertion to show.
    int64_t count = -1;
    for (int i = 0; i < 100 && count != want; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      count = countConnections(database);
    }
    return count;
  }

  int64_t countConnections(const std::string& database) {
    // Uses a pool of its own, outside the register, so that counting still works after Close or a
    // failed Init.
    auto pool = Pool::Open(server_.Options());
    const Arg args[] = {std::string_view(database)};
    auto rows = pool->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=?", args);
    EXPECT_TRUE(rows.ok()) << rows.error.text();
    // Stays -1 when the query fails, so that a failure is not taken for zero connections.
    int64_t count = -1;
    if (rows.ok() && rows.value.Next()) {
      EXPECT_TRUE(rows.value.Scan(&count).ok());
    }
    return count;
  }

  void expectNotConnected(std::string_view name) {
    try {
      Engine(name);
      // Reached only when Engine did not throw; without it a wrongly registered pool would pass
      // unnoticed.
      ADD_FAILURE() << "Engine(" << name << ") returned";
    } catch (const std::logic_error& fault) {
      EXPECT_EQ(fault.what(), "not connected to the database named " + std::string(name));
    }
  }

  testing::TestServer server_;
  std::string addr_;
};

TEST_F(DbRegisterTest, EmptyListFailsBeforeAnythingOpens) {
  EXPECT_EQ(Init(addr_, server_.user, server_.password, 0, 0, {}).text(),
            "must specify at least one database name to connect to");
  // The empty list is refused before the default name is set, and the register holds no pool, so
  // even the empty name finds nothing.
  expectNotConnected("");
}

TEST_F(DbRegisterTest, EngineReturnsTheFirstDatabaseAndNamedOnes) {
  testing::ScratchDatabase second(server_);
  ASSERT_TRUE(second.error().ok()) << second.error().text();
  ASSERT_TRUE(
      Init(addr_, server_.user, server_.password, 0, 0, {server_.database, second.name()}).ok());
  // Compares the pointers: both calls must give the very same pool, not just one for the same
  // database.
  EXPECT_EQ(Engine(), Engine(server_.database));
  EXPECT_NE(Engine(), Engine(second.name()));
  EXPECT_TRUE(Engine(second.name())->Ping().ok());
  // The empty name is a name of its own, not the default.
  expectNotConnected("");
  expectNotConnected("nosuch");
}

TEST_F(DbRegisterTest, SecondDatabaseMissingClosesTheFirstAgain) {
  testing::ScratchDatabase first(server_);
  ASSERT_TRUE(first.error().ok()) << first.error().text();
  // The first pool is already open and registered when the ping of the second fails, so this takes
  // the path that closes pools again.
  base::Error err = Init(addr_, server_.user, server_.password, 0, 0,
                         {first.name(), "merchant_no_such_database"});
  EXPECT_THAT(err.text(), HasSubstr("Unknown database 'merchant_no_such_database'"));
  expectNotConnected(first.name());
  // The default name stays set although Init failed.
  try {
    Engine();
    ADD_FAILURE() << "Engine() returned";
  } catch (const std::logic_error& fault) {
    EXPECT_EQ(std::string(fault.what()), "not connected to the database named " + first.name());
  }
  // Asks the server itself, since an emptied register alone would not prove that the connection
  // was closed.
  EXPECT_EQ(serverConnections(first.name(), 0), 0);
}

TEST_F(DbRegisterTest, MetricsShowPoolSizesWaitsAndQueryDurations) {
  testing::ScratchDatabase database(server_);
  ASSERT_TRUE(database.error().ok()) << database.error().text();
  const std::string db = database.name();
  // One idle and one open connection at most: the ping of Init leaves its connection idle, which
  // is the 1 expected next.
  ASSERT_TRUE(Init(addr_, server_.user, server_.password, 1, 1, {db}).ok());
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("merchant_db_pool_connections",
                                                  {{"db", db}, {"state", "idle"}}),
            1);

  // The open result keeps its connection, so the only one moves from idle to in_use until the
  // result is closed.
  auto held = Engine()->Query("SELECT 1");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("merchant_db_pool_connections",
                                                  {{"db", db}, {"state", "in_use"}}),
            1);
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("merchant_db_pool_connections",
                                                  {{"db", db}, {"state", "idle"}}),
            0);

  // max_open 1: a second query waits until the first gives its connection back.
  std::thread waiter([] { EXPECT_TRUE(Engine()->Query("SELECT 2").ok()); });
  while (Engine()->Stats().waits == 0) std::this_thread::yield();
  held.value.Close();
  waiter.join();
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("merchant_db_pool_waits_total", {{"db", db}}), 1);
  // Two queries ran through the pool, SELECT 1 and SELECT 2; the ping of Init is not counted.
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("merchant_db_query_duration_seconds_count",
                                                  {{"db", db}}),
            2);

  // With the register empty the size callback visits no pool, and the gauge must not keep its last
  // value.
  Close();
  EXPECT_EQ(tarvel::metrics::DefaultRegistryValue("merchant_db_pool_connections",
                                                  {{"db", db}, {"state", "idle"}}),
            0);
}

TEST_F(DbRegisterTest, RefusedSettingsAndUnreachableServers) {
  // A port on which nothing listens: bound once to learn a free one, then released.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left 0, which lets the system choose a free one; getsockname then tells which, in
  // network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  const std::string closed_addr = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::string wrong_password = server_.password + "-wrong";
  struct Case {
    const char* name;
    std::string addr;
    std::string password;
    std::vector<std::string> names;
    const char* error;
  };
  // Each case is refused at a different point: the address while it is parsed, the NUL by the
  // option check, the rest by the attempt to connect. The name with the NUL gives its length, 10,
  // because a string built from the bare literal would end after "merchant".
  const Case kCases[] = {
      {"bad port", "127.0.0.1:notaport", server_.password, {server_.database}, "bad port"},
      {"port out of range", "127.0.0.1:70000", server_.password, {server_.database}, "bad port"},
      {"empty port", "127.0.0.1:", server_.password, {server_.database}, "bad port"},
      {"v6 without colon", "[::1]3306", server_.password, {server_.database}, "expected ':'"},
      {"too many colons", "::1:3306", server_.password, {server_.database}, "too many colons"},
      {"unclosed bracket", "[::1:3306", server_.password, {server_.database}, "missing ']'"},
      {"nothing listens", closed_addr, server_.password, {server_.database}, "Can't connect"},
      {"wrong password", addr_, wrong_password, {server_.database}, "Access denied"},
      {"NUL in a name",
       addr_,
       server_.password,
       {std::string("merchant\0x", 10)},
       "contains a NUL byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = Init(c.addr, server_.user, c.password, 0, 0, c.names);
    EXPECT_THAT(err.text(), HasSubstr(c.error));
    // No error text may repeat the password, and this is checked for the failures before
    // connecting as well.
    EXPECT_THAT(err.text(), Not(HasSubstr(wrong_password)));
    // Whatever the reason for the failure, no pool may stay registered.
    expectNotConnected(server_.database);
  }
}

TEST_F(DbRegisterTest, NodeSettingsListTheServersAndRefuseWhatCannotWork) {
  struct Refused {
    const char* name;
    std::string addr;
    NodeSettings nodes;
    const char* error;
  };
  const Refused kRefused[] = {
      {"addr and addrs", addr_, {{addr_}, ""}, "both addr and addrs are given"},
      {"unknown check", "", {{addr_}, "primary"}, "node_check \"primary\" is none of"},
      {"negative lag", "", {{addr_}, "replica", -1}, "max_lag_ms -1 is negative"},
      {"a bad address among them", "", {{addr_, "127.0.0.1:0"}, ""}, "bad port"},
  };
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        Init(c.addr, server_.user, server_.password, 0, 0, {server_.database}, c.nodes).text(),
        HasSubstr(c.error));
    expectNotConnected(server_.database);
  }

  // The same server twice stands for two nodes; no addrs and no check is the plain pool.
  ASSERT_TRUE(Init("", server_.user, server_.password, 0, 0, {server_.database},
                   NodeSettings{{addr_, addr_}, "none"})
                  .ok());
  EXPECT_EQ(Engine()->Nodes().size(), 2u);
  ASSERT_TRUE(
      Init(addr_, server_.user, server_.password, 0, 0, {server_.database}, NodeSettings{}).ok());
  EXPECT_TRUE(Engine()->options().nodes.empty());
}

TEST_F(DbRegisterTest, LocalhostIsReachedOverTcp) {
  // The client library would take "localhost" for its default unix socket, where no server is.
  const std::string addr = "localhost:" + std::to_string(server_.port);
  // The scratch of settings here differs from the other tests only in the host name, so a failure
  // points at how the host is resolved.
  base::Error err = Init(addr, server_.user, server_.password, 0, 0, {server_.database});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(Engine()->Ping().ok());
}

TEST_F(DbRegisterTest, NameGivenTwiceKeepsTheLaterPool) {
  testing::ScratchDatabase scratch(server_);
  ASSERT_TRUE(scratch.error().ok()) << scratch.error().text();
  ASSERT_TRUE(
      Init(addr_, server_.user, server_.password, 0, 0, {scratch.name(), scratch.name()}).ok());
  EXPECT_TRUE(Engine()->Ping().ok());
  // The earlier pool was closed when the later one took its name.
  EXPECT_EQ(serverConnections(scratch.name(), 1), 1);
}

TEST_F(DbRegisterTest, CloseEmptiesTheRegisterAndIsHarmlessWhenEmpty) {
  Close();
  ASSERT_TRUE(Init(addr_, server_.user, server_.password, 0, 0, {server_.database}).ok());
  // Holding the pool across Close keeps the object alive, so the query below gets an error instead
  // of touching freed memory.
  std::shared_ptr<Pool> pool = Engine();
  Close();
  expectNotConnected(server_.database);
  EXPECT_EQ(pool->Query("SELECT 1").error, ErrDatabaseClosed);
  Close();
}

TEST_F(DbRegisterTest, LimitsBelowOneLeaveThePoolDefaults) {
  // Covers both sides of "0 or less": a negative idle limit and an open limit of zero.
  ASSERT_TRUE(Init(addr_, server_.user, server_.password, -1, 0, {server_.database}).ok());
  std::shared_ptr<Pool> pool = Engine();
  {
    // Five statements at once: nothing limits how many connections open.
    std::vector<Rows> held;
    for (int i = 0; i < 5; ++i) {
      auto rows = pool->Query("SELECT 1");
      ASSERT_TRUE(rows.ok()) << rows.error.text();
      // Keeping each result open holds its connection, so each further query has to open a new
      // one.
      held.push_back(std::move(rows.value));
    }
    EXPECT_EQ(pool->Stats().open, 5);
  }
  // Two of them stay idle.
  EXPECT_EQ(pool->Stats().idle, 2);
  EXPECT_EQ(pool->Stats().open, 2);
  EXPECT_EQ(pool->Stats().waits, 0);
}

TEST_F(DbRegisterTest, ConcurrentQueriesShareTheRegisteredPool) {
  // Eight threads share at most four connections, so queries may have to wait for one another.
  ASSERT_TRUE(Init(addr_, server_.user, server_.password, 2, 4, {server_.database}).ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Takes t by value, since the loop changes it while the threads run, but failures by
    // reference, so that all threads count into one atomic.
    threads.emplace_back([&failures, t] {
      for (int64_t i = 0; i < 20; ++i) {
        // The products differ between threads, for example 19 * 7 = 133 in the last one, so a row
        // delivered to the wrong query would mostly show up as a wrong value.
        const Arg args[] = {i * t};
        auto rows = Engine()->Query("SELECT ?", args);
        // No product is negative, so a value that was never scanned cannot match.
        int64_t value = -1;
        if (!rows.ok() || !rows.value.Next() || !rows.value.Scan(&value).ok() || value != i * t) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Checked after all threads have ended: the pool must not have kept more connections than its
  // limit.
  EXPECT_LE(Engine()->Stats().open, 4);
}

}  // namespace
}  // namespace db
