#include "tarvel/metrics/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <vector>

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

// The figures of one exposition.
std::map<std::string, double> figures(const Registry& registry) {
  std::map<std::string, double> values;
  auto samples = ParseExposition(registry.Expose());
  EXPECT_TRUE(samples.ok()) << samples.error.text();
  for (const Sample& s : samples.value) values[s.name] = s.value;
  return values;
}

TEST(ProcessMetricsTest, FiguresAreKeptForTheirMaxAge) {
  Registry kept;
  RegisterProcessMetrics(kept, std::chrono::hours(1));
  Registry fresh;
  RegisterProcessMetrics(fresh, std::chrono::milliseconds(0));
  const double kept_before = figures(kept)["process_open_fds"];
  const double fresh_before = figures(fresh)["process_open_fds"];
  std::vector<int> opened;
  for (int i = 0; i < 20; ++i) opened.push_back(dup(0));
  EXPECT_EQ(figures(kept)["process_open_fds"], kept_before);
  EXPECT_EQ(figures(fresh)["process_open_fds"], fresh_before + 20);
  for (int fd : opened) close(fd);
}

}  // namespace
}  // namespace tarvel::metrics
