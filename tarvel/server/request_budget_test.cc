#include "tarvel/server/request_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel {
namespace {

// Records the grants of waits.
struct Grants {
  RequestBudget::Granted to(int who) {
    return [this, who](size_t bytes) { got.push_back({who, bytes}); };
  }
  std::vector<std::pair<int, size_t>> got;
};

TEST(RequestBudgetTest, WaitsAreGrantedInOrderAsBytesComeBack) {
  RequestBudget budget(100);
  Grants grants;
  budget.Take(90);
  EXPECT_FALSE(budget.HasRoom(20, 0));
  EXPECT_TRUE(budget.HasRoom(20, 90));  // the only holder goes on
  budget.Wait({20, 20, 0}, grants.to(1));
  const RequestBudget::Ticket second = budget.Wait({5, 5, 0}, grants.to(2));
  EXPECT_TRUE(grants.got.empty());  // the second fits, but waits its turn
  budget.Give(20);
  EXPECT_EQ(grants.got, (std::vector<std::pair<int, size_t>>{{1, 20}, {2, 5}}));
  EXPECT_FALSE(budget.Cancel(second));
  EXPECT_EQ(budget.Used(), 95u);
}

TEST(RequestBudgetTest, WaitersHoldingEverythingGetOneFrameFinishedAtATime) {
  RequestBudget budget(100);
  Grants grants;
  budget.Take(50);
  budget.Take(50);
  // Both hold half and want more: the first is granted the rest of its frame.
  budget.Wait({10, 70, 50}, grants.to(1));
  const RequestBudget::Ticket second = budget.Wait({10, 70, 50}, grants.to(2));
  EXPECT_EQ(grants.got, (std::vector<std::pair<int, size_t>>{{1, 70}}));
  EXPECT_EQ(budget.Used(), 170u);
  // The first frame's call ends: the second, alone now, goes on by steps.
  budget.Give(120);
  EXPECT_EQ(grants.got, (std::vector<std::pair<int, size_t>>{{1, 70}, {2, 10}}));
  EXPECT_FALSE(budget.Cancel(second));
}

TEST(RequestBudgetTest, CancelledWaitsAreNeverGranted) {
  RequestBudget budget(10);
  Grants grants;
  budget.Take(10);
  const RequestBudget::Ticket ticket = budget.Wait({5, 5, 0}, grants.to(1));
  EXPECT_TRUE(budget.Cancel(ticket));
  budget.Give(10);
  EXPECT_TRUE(grants.got.empty());
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
}  // namespace tarvel
