/*
 * Registers the process metrics in a registry of its own, exposes and parses them, and checks the
 * values against loose bounds that hold for a running test. NaN fails each of these comparisons,
 * so an unreadable source shows up too.
 */
#include "tarvel/metrics/process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "tarvel/metrics/parse.h"

namespace tarvel::metrics {
namespace {

TEST(ProcessMetricsTest, ReadsThisProcess) {
  Registry registry;
  RegisterProcessMetrics(registry);
  auto samples = ParseExposition(registry.Expose());
  ASSERT_TRUE(samples.ok()) << samples.error.text();
  std::map<std::string, double> values;
  for (const Sample& s : samples.value) values[s.name] = s.value;
  // These metrics have no labels, so the name alone is a sufficient key.
  ASSERT_EQ(values.size(), 6u);
  EXPECT_GE(values["process_cpu_seconds_total"], 0);
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(values["process_open_fds"], 3);
  EXPECT_GE(values["process_max_fds"], values["process_open_fds"]);
  EXPECT_GE(values["process_threads"], 1);
  const double now = static_cast<double>(std::time(nullptr));
  // Boot time and time() are in whole seconds, hence the second of slack.
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GT(values["process_start_time_seconds"], now - 3600);
}

}  // namespace
}  // namespace tarvel::metrics
