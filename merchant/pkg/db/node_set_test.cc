#include "merchant/pkg/db/node_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace db {
namespace {

using std::chrono::milliseconds;

const NodeSet::TimePoint kStart = base::DeadlineClock::now();

// Opens `count` connections as the pool does: on the node chosen, counted there.
std::vector<size_t> openMany(NodeSet& nodes, int count, NodeSet::TimePoint now = kStart) {
  std::vector<size_t> chosen;
  for (int i = 0; i < count; ++i) {
    const size_t node = nodes.ChooseAnyway(now);
    nodes.AddConnection(node);
    chosen.push_back(node);
  }
  return chosen;
}

TEST(NodeSetTest, SpreadsNewConnectionsOverTheNodesWithFewest) {
  NodeSet nodes(3);
  EXPECT_EQ(openMany(nodes, 6), (std::vector<size_t>{0, 1, 2, 0, 1, 2}));
  // Two connections of node 1 close: the next two go there.
  nodes.RemoveConnection(1);
  nodes.RemoveConnection(1);
  EXPECT_EQ(openMany(nodes, 2), (std::vector<size_t>{1, 1}));
  EXPECT_EQ(nodes.Connections(1), 2);
}

TEST(NodeSetTest, AFailedNodeIsSetAsideWithAGrowingBackoff) {
  NodeSet nodes(2);
  // The back-off of each failure in a row, the last ones at its ceiling.
  const std::vector<milliseconds> aside = {milliseconds(25),  milliseconds(50),  milliseconds(100),
                                           milliseconds(200), milliseconds(400), milliseconds(800),
                                           milliseconds(800)};
  NodeSet::TimePoint now = kStart;
  for (const milliseconds expected : aside) {
    nodes.Failed(0, now);
    EXPECT_FALSE(nodes.Usable(0, now));
    EXPECT_FALSE(nodes.Usable(0, now + expected - milliseconds(1)));
    EXPECT_TRUE(nodes.Usable(0, now + expected));
    // Meanwhile every connection goes to the other node.
    EXPECT_EQ(nodes.Choose(now), std::optional<size_t>(1));
    now += expected;
  }
  // An open that works ends the run: the next failure starts over.
  nodes.Opened(0);
  EXPECT_TRUE(nodes.Usable(0, now));
  nodes.Failed(0, now);
  EXPECT_TRUE(nodes.Usable(0, now + milliseconds(25)));
}

TEST(NodeSetTest, WithEveryNodeAsideTheShortestWaitDecides) {
  NodeSet nodes(2);
  nodes.Failed(0, kStart);
  nodes.Failed(0, kStart);  // 50 ms
  nodes.Failed(1, kStart);  // 25 ms
  EXPECT_FALSE(nodes.AnyUsable(kStart));
  EXPECT_EQ(nodes.Choose(kStart), std::nullopt);
  EXPECT_EQ(nodes.NextUsable(), kStart + milliseconds(25));
  // A connection that must open goes where the wait ends first.
  EXPECT_EQ(nodes.ChooseAnyway(kStart), 1u);
}

TEST(NodeSetTest, ANodeFailingItsCheckIsNeverChosenWhileAnotherPasses) {
  NodeSet nodes(3);
  nodes.SetPasses(1, false);
  EXPECT_EQ(openMany(nodes, 4), (std::vector<size_t>{0, 2, 0, 2}));
  nodes.SetPasses(0, false);
  nodes.SetPasses(2, false);
  EXPECT_FALSE(nodes.AnyPasses());
  EXPECT_EQ(nodes.NextUsable(), base::kNoDeadline);
  EXPECT_EQ(nodes.Choose(kStart), std::nullopt);
  // Passing again ends a node's time aside.
  nodes.Failed(1, kStart);
  nodes.SetPasses(1, true);
  EXPECT_EQ(nodes.Choose(kStart), std::optional<size_t>(1));
}

TEST(NodeSetTest, OneNodeIsThePlainBackoffOfOpens) {
  NodeSet nodes(1);
  EXPECT_EQ(openMany(nodes, 3), (std::vector<size_t>{0, 0, 0}));
  nodes.Failed(0, kStart);
  EXPECT_EQ(nodes.NextUsable(), kStart + milliseconds(25));
  EXPECT_EQ(nodes.ChooseAnyway(kStart), 0u);
}

}  // namespace
}  // namespace db
