/*
 * Tests the stats table and the exit statuses of the command. The table test fills a metrics
 * registry, takes a reading, adds more calls and takes another, then looks for whole lines in the
 * formatted text. No server is needed, because the registry's own text output is parsed back into
 * samples.
 */
#include "tools/mchctl/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvel/metrics/registry.h"

namespace mchctl {
namespace {

using ::testing::HasSubstr;

// Goes through the text form, so FormatStats gets samples parsed the same way as those of a real
// scrape.
std::vector<tarvel::metrics::Sample> read(const tarvel::metrics::Registry& registry) {
  auto samples = tarvel::metrics::ParseExposition(registry.Expose());
  EXPECT_TRUE(samples.ok());
  return samples.value;
}

TEST(StatsTest, RatesAndLatenciesPerMethodConnectionsAndPools) {
  tarvel::metrics::Registry registry;
  auto& calls =
      registry.NewCounter("tarvel_server_calls_total", "", {"service", "method", "result"});
  auto& durations =
      registry.NewHistogram("tarvel_server_call_duration_seconds", "", {"service", "method"});
  registry.NewGauge("tarvel_server_connections", "").WithLabels({}).Add(4);
  auto& pool = registry.NewGauge("merchant_db_pool_connections", "", {"db", "state"});
  pool.WithLabels({"merchant", "idle"}).Set(3);
  pool.WithLabels({"merchant", "in_use"}).Set(1);
  registry.NewCounter("merchant_db_pool_waits_total", "", {"db"}).WithLabels({"merchant"}).Inc(2);

  calls.WithLabels({"merchant", "GetMchInfo", "ok"}).Inc(10);
  // Slow calls before the first reading: if they were not subtracted, 10 of 30 observations would
  // be at 200 ms and push the p99 far above the expected 0.99.
  for (int i = 0; i < 10; ++i) durations.WithLabels({"merchant", "GetMchInfo"}).Observe(0.2);
  const auto before = read(registry);
  calls.WithLabels({"merchant", "GetMchInfo", "ok"}).Inc(18);
  calls.WithLabels({"merchant", "GetMchInfo", "error"}).Inc(2);
  calls.WithLabels({"merchant", "GetMchInfo", "deadline"}).Inc(1);
  calls.WithLabels({"merchant", "GetMchInfo", "overloaded"}).Inc(1);
  for (int i = 0; i < 20; ++i) durations.WithLabels({"merchant", "GetMchInfo"}).Observe(0.0007);
  const std::string table = FormatStats(before, read(registry), 2.0);

  // 22 calls in 2 s, 4 of them failed (refusals count as failures); the latencies of the 20
  // observed only: all in (0.5 ms, 1 ms].
  EXPECT_THAT(
      table,
      HasSubstr("merchant.GetMchInfo               11.0        32       4      0.75      0.99\n"));
  EXPECT_THAT(table, HasSubstr("connections 4, calls in flight 0, frames refused 0\n"));
  EXPECT_THAT(table, HasSubstr("pool merchant: in use 1, idle 3, waits 2, query p99 0.00 ms\n"));
}

TEST(StatsTest, CommandLineErrorsAndUnreachableEndpoint) {
  EXPECT_EQ(RunStats({"--bogus"}), 2);
  EXPECT_EQ(RunStats({"--interval", "forever"}), 2);
  // The flags are valid here, so the status 1 comes from the failed first scrape.
  EXPECT_EQ(RunStats({"--metrics", "127.0.0.1:1", "--interval", "1ms"}), 1);
}

}  // namespace
}  // namespace mchctl
