// A request of the client under the calling thread's deadline (base::DeadlineScope).
#include "base/deadline.h"

#include <gtest/gtest.h>

#include "usercenter/client.h"
#include "usercenter/test_support.h"

namespace usercenter {
namespace {

using namespace std::chrono_literals;

TEST(CallerDeadlineTest, CutsTheClientsOwnLimitAndStopsRequestsPastIt) {
  devstack::usercenter::Options options;
  options.delay_path = "/Api/resources/ops";
  options.delay = 10s;
  auto centre = testing_support::StartUserCentre(options);
  ASSERT_NE(centre, nullptr);
  Client uc =
      New(Settings{centre->Url(), testing_support::kApp, testing_support::kKey, 1h, 1h, 1h});
  {
    // Far below the delay and the client's own hour, yet generous for a loaded machine.
    const base::DeadlineScope scope(base::DeadlineClock::now() + 500ms);
    const auto start = std::chrono::steady_clock::now();
    // The transfer's time limit, cut to the time left, ends it: the error names the deadline.
    const base::Error err = uc.Ops().error;
    EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    const base::DeadlineScope scope(base::DeadlineClock::now() - 1ms);
    EXPECT_TRUE(uc.Teams().error.Is(base::ErrDeadlineExceeded));
  }
  EXPECT_TRUE(uc.Teams().ok());
}

}  // namespace
}  // namespace usercenter
