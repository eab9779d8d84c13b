/*
 * Checks the refusals of StartMetrics and CheckHealth that need neither a running server nor a
 * database.
 */
#include "merchant/internal/mchsrv/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mchsrv {
namespace {

using ::testing::HasSubstr;

TEST(StartMetricsTest, RefusesTheRpcPortAndMalformedAddresses) {
  auto same = StartMetrics("127.0.0.1:9720", 9720);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error.text(),
            "metrics_addr \"127.0.0.1:9720\" is on the RPC port 9720: the metrics need a port of "
            "their own");
  // Without a port the address cannot be split. The "metrics_addr" prefix comes from the Wrap in
  // StartMetrics and names the setting at fault.
  auto malformed = StartMetrics("localhost", 9720);
  ASSERT_FALSE(malformed.ok());
  EXPECT_THAT(malformed.error.text(), HasSubstr("metrics_addr: invalid address \"localhost\""));
}

TEST(CheckHealthTest, NotServingBeforeRun) { EXPECT_EQ(CheckHealth().text(), "not serving"); }

}  // namespace
}  // namespace mchsrv
