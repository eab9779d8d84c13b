// A pool over several nodes. Each node is a relay to the test server (StallRelay), so that a
// node can go away, by destroying its relay, while the server stays up for the others.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/testing/stall_relay.h"
#include "merchant/pkg/db/testing/test_database.h"

namespace db {
namespace {

class PoolNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::LoadTestServer();
    ASSERT_TRUE(server.ok()) << server.error.text();
    server_ = server.value;
  }

  // A pool over `count` nodes, relays_[i] serving node i.
  std::shared_ptr<Pool> open(int count, int max_idle) {
    PoolOptions options = server_.Options();
    options.max_idle = max_idle;
    for (int i = 0; i < count; ++i) {
      auto relay = testing::StallRelay::Start(server_.host, server_.port);
      EXPECT_TRUE(relay.ok()) << relay.error.text();
      options.nodes.push_back(NodeAddress{"127.0.0.1", relay.value->port()});
      relays_.push_back(std::move(relay.value));
    }
    return Pool::Open(options);
  }

  // Runs `count` queries that each keep their connection until all have run.
  static void holdConnections(Pool& pool, int count) {
    std::vector<Rows> held;
    for (int i = 0; i < count; ++i) {
      auto rows = pool.Query("SELECT 1");
      ASSERT_TRUE(rows.ok()) << rows.error.text();
      held.push_back(std::move(rows.value));
    }
  }

  static std::vector<int> connections(const Pool& pool) {
    std::vector<int> counts;
    for (const NodeStats& node : pool.Nodes()) counts.push_back(node.connections);
    return counts;
  }

  testing::TestServer server_;
  std::vector<std::unique_ptr<testing::StallRelay>> relays_;
};

TEST_F(PoolNodesTest, SpreadsConnectionsOverTheNodesAndSkipsOneThatRefuses) {
  auto pool = open(3, 8);
  holdConnections(*pool, 6);
  EXPECT_EQ(connections(*pool), (std::vector<int>{2, 2, 2}));
  pool->Close();

  // Node 1 refuses connections from the start: its open fails, the query opens on another.
  pool = open(3, 8);
  relays_[4].reset();
  holdConnections(*pool, 6);
  const std::vector<NodeStats> nodes = pool->Nodes();
  EXPECT_EQ(connections(*pool), (std::vector<int>{3, 0, 3}));
  EXPECT_TRUE(nodes[0].up);
  EXPECT_FALSE(nodes[1].up);
  EXPECT_EQ(nodes[1].address, "127.0.0.1:" + std::to_string(pool->options().nodes[1].port));
  EXPECT_EQ(pool->Stats().open, 6);
}

TEST_F(PoolNodesTest, AReadWhoseNodeWentAwayRunsOnceOnAnotherWithinItsDeadline) {
  auto pool = open(2, 4);
  holdConnections(*pool, 4);
  ASSERT_EQ(connections(*pool), (std::vector<int>{2, 2}));
  ASSERT_EQ(pool->Stats().idle, 4);

  // Node 0 goes away with two idle connections of the pool; four queries at once take every
  // idle connection, those of node 0 among them.
  relays_[0].reset();
  const base::DeadlineScope scope(base::DeadlineClock::now() + std::chrono::seconds(5));
  holdConnections(*pool, 4);
  // The first query that met a dead connection of node 0 moved, and closed node 0's other
  // idle one; the rest run on node 1.
  EXPECT_EQ(pool->Moves(), 1);
  EXPECT_EQ(connections(*pool), (std::vector<int>{0, 4}));
  EXPECT_EQ(pool->Stats().open, 4);
}

}  // namespace
}  // namespace db
