/*
 * Checks the choice of an instance and the growth of the ejection delay on their own, without
 * servers. Tests set the load and usability of fake endpoints by hand and compare the indices that
 * picks collects. A Balancer keeps its turn between calls, so checks after the first run are
 * written to hold from any starting turn.
 */
#include "tarvel/client/balancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tarvel/client/ejection_backoff.h"

namespace tarvel::client {
namespace {

using std::chrono::milliseconds;

struct FakeEndpoint {
  bool usable = true;
  int64_t in_flight = 0;
  bool Usable() const { return usable; }
  int64_t InFlight() const { return in_flight; }
};

using Endpoints = std::vector<std::shared_ptr<FakeEndpoint>>;

// Each endpoint is an object of its own, because Pick recognizes the excluded one by its address.
Endpoints endpoints(int n) {
  Endpoints list;
  for (int i = 0; i < n; ++i) list.push_back(std::make_shared<FakeEndpoint>());
  return list;
}

std::vector<ptrdiff_t> picks(Balancer& balancer, const Endpoints& list, int n,
                             const FakeEndpoint* excluded = nullptr) {
  std::vector<ptrdiff_t> chosen;
  for (int i = 0; i < n; ++i) chosen.push_back(balancer.Pick(list, excluded));
  return chosen;
}

TEST(BalancerTest, RoundRobinTakesEachInTurnAndStepsAroundTheUnusable) {
  Balancer balancer(BalancePolicy::kRoundRobin);
  Endpoints list = endpoints(3);
  EXPECT_THAT(picks(balancer, list, 6), ::testing::ElementsAre(0, 1, 2, 0, 1, 2));

  list[1]->usable = false;
  // A turn that starts at 1 moves on to 2, so the six picks are 0, 2, 2, 0, 2, 2.
  for (ptrdiff_t chosen : picks(balancer, list, 6)) EXPECT_NE(chosen, 1);
  for (ptrdiff_t chosen : picks(balancer, list, 6, list[0].get())) EXPECT_EQ(chosen, 2);

  list[0]->usable = false;
  EXPECT_EQ(balancer.Pick(list, list[2].get()), -1);
  // The cast gives the template a type to deduce, which a bare nullptr would not.
  EXPECT_EQ(balancer.Pick(Endpoints{}, static_cast<const FakeEndpoint*>(nullptr)), -1);
}

TEST(BalancerTest, LeastInFlightTakesTheLeastBusyAndSharesTies) {
  Balancer balancer(BalancePolicy::kLeastInFlight);
  Endpoints list = endpoints(3);
  list[0]->in_flight = 4;
  list[1]->in_flight = 1;
  list[2]->in_flight = 2;
  EXPECT_THAT(picks(balancer, list, 3), ::testing::Each(1));
  EXPECT_EQ(balancer.Pick(list, list[1].get()), 2);
  list[1]->usable = false;
  EXPECT_EQ(balancer.Pick(list, static_cast<const FakeEndpoint*>(nullptr)), 2);

  list[0]->in_flight = list[1]->in_flight = list[2]->in_flight = 0;
  list[1]->usable = true;
  std::vector<int> count(3);
  // On equal loads the first endpoint met from the start of the turn wins, and the start moves by
  // one with each pick.
  for (ptrdiff_t chosen : picks(balancer, list, 30)) ++count[chosen];
  EXPECT_THAT(count, ::testing::ElementsAre(10, 10, 10));
}

TEST(EjectionBackoffTest, DoublesUpToTheLimitAndStartsOverAfterASuccess) {
  EjectionBackoff backoff(milliseconds(100), milliseconds(500));
  // The fourth delay would be 800 ms but is cut to the limit of 500.
  const milliseconds expected[] = {milliseconds(100), milliseconds(200), milliseconds(400),
                                   milliseconds(500), milliseconds(500)};
  for (milliseconds delay : expected) EXPECT_EQ(backoff.Failed(), delay);
  backoff.Succeeded();
  EXPECT_EQ(backoff.Failed(), milliseconds(100));
  EXPECT_EQ(backoff.Failed(), milliseconds(200));
}

}  // namespace
}  // namespace tarvel::client
