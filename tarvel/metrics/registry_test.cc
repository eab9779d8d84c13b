/*
 * Exercises the metrics registry from both ends: tests update counters, gauges and histograms,
 * then compare the text Expose writes or the samples ParseExposition reads back from it. The
 * registry tests each build their own Registry, so names and values never carry over from one to
 * another. The last test works on a bare Histogram, taking snapshots and subtracting one from
 * another to look at a single interval.
 */
#include "tarvel/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarvel/metrics/parse.h"

namespace tarvel::metrics {
namespace {

using ::testing::HasSubstr;

TEST(RegistryTest, ExposesCountersAndGaugesWithEscapedLabelsAndHelp) {
  Registry registry;
  // The help text and the label value below carry a newline and a backslash, and the label also a
  // quote. Help escapes the first two and leaves quotes out of the test; labels must escape all
  // three.
  auto& calls =
      registry.NewCounter("calls_total", "Calls,\nby path \\ result.", {"path", "result"});
  calls.WithLabels({"/a\"b\\c\nd", "ok"}).Inc(3);
  // Equal label values must lead to the same counter, so 3 and the default step of 1 show as one
  // line with 4.
  calls.WithLabels({"/a\"b\\c\nd", "ok"}).Inc();
  registry.NewGauge("level", "A level.").WithLabels({}).Add(-2);
  registry.NewGauge("stamp", "A time.").WithLabels({}).Set(1.5);

  EXPECT_EQ(registry.Expose(),
            "# HELP calls_total Calls,\\nby path \\\\ result.\n"
            "# TYPE calls_total counter\n"
            "calls_total{path=\"/a\\\"b\\\\c\\nd\",result=\"ok\"} 4\n"
            "# HELP level A level.\n"
            "# TYPE level gauge\n"
            "level -2\n"
            "# HELP stamp A time.\n"
            "# TYPE stamp gauge\n"
            "stamp 1.5\n");
}

TEST(RegistryTest, ExposesHistogramBucketsCumulativelyWithInfSumAndCount) {
  Registry registry;
  Histogram& h = registry.NewHistogram("d_seconds", "Durations.", {"m"}).WithLabels({"x"});
  h.Observe(0.00005);  // on a bound: counts in that bucket
  h.Observe(0.0003);
  h.Observe(20);  // above every bound
  const std::string text = registry.Expose();
  // Buckets are cumulative: 0.00005 is already in the first, and 0.0003 joins at 0.0005, which
  // gives 1, 1, 1, 2.
  EXPECT_THAT(text, HasSubstr("# TYPE d_seconds histogram\n"
                              "d_seconds_bucket{m=\"x\",le=\"5e-05\"} 1\n"
                              "d_seconds_bucket{m=\"x\",le=\"0.0001\"} 1\n"
                              "d_seconds_bucket{m=\"x\",le=\"0.00025\"} 1\n"
                              "d_seconds_bucket{m=\"x\",le=\"0.0005\"} 2\n"));
  // The observation of 20 shows only under +Inf, so that bucket equals the count of 3.
  EXPECT_THAT(text, HasSubstr("d_seconds_bucket{m=\"x\",le=\"10\"} 2\n"
                              "d_seconds_bucket{m=\"x\",le=\"+Inf\"} 3\n"
                              "d_seconds_sum{m=\"x\"} 20.00035\n"
                              "d_seconds_count{m=\"x\"} 3\n"));
}

TEST(RegistryTest, ExpositionParsesBack) {
  Registry registry;
  registry.NewCounter("c_total", "C.", {"a", "b"}).WithLabels({"x\"y", "z\\"}).Inc(7);
  registry.NewHistogram("h_seconds", "H.").WithLabels({}).Observe(0.002);
  registry.NewCallback("cb", "Callback.", "gauge", [] { return 2.25; });
  auto samples = ParseExposition(registry.Expose());
  ASSERT_TRUE(samples.ok()) << samples.error.text();
  // One counter sample, 18 buckets including +Inf, the sum and count, and one callback. The
  // indexes used below depend on this order: buckets fill 1 to 18, so 18 is +Inf.
  ASSERT_EQ(samples.value.size(), 1u + 18 + 2 + 1);
  EXPECT_EQ(samples.value[0].name, "c_total");
  EXPECT_EQ(samples.value[0].labels.at("a"), "x\"y");
  EXPECT_EQ(samples.value[0].labels.at("b"), "z\\");
  EXPECT_EQ(samples.value[0].value, 7);
  EXPECT_EQ(samples.value[18].labels.at("le"), "+Inf");
  EXPECT_EQ(samples.value[18].value, 1);
  EXPECT_EQ(samples.value.back().name, "cb");
  EXPECT_EQ(samples.value.back().value, 2.25);
  const HistogramSnapshot h = HistogramFromSamples(samples.value, "h_seconds");
  EXPECT_EQ(h.Count(), 1u);
  EXPECT_EQ(h.counts[5], 1u);  // (0.001, 0.0025]
  EXPECT_EQ(h.sum, 0.002);
}

TEST(RegistryTest, MalformedExpositionNamesTheLine) {
  // In turn: a label value with no closing quote, a sample without a value, an empty label name,
  // and text stuck to the number.
  for (const char* text : {"a{b=\"c} 1\n", "# HELP x y\nname\n", "x{=\"1\"} 2\n", "x 1y\n"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseExposition(text);
    EXPECT_FALSE(parsed.ok());
  }
  EXPECT_EQ(ParseExposition("# c\nx 1\ny 2\nbad\n").error.text(), "metrics line 4 is malformed");
}

TEST(RegistryTest, CollectorsRunBeforeEachExposition) {
  Registry registry;
  Gauge& g = registry.NewGauge("g", "G.").WithLabels({});
  int runs = 0;
  // The collector holds references to g and runs, so both must outlive the Expose calls.
  registry.AddCollector([&] { g.Set(++runs); });
  EXPECT_THAT(registry.Expose(), HasSubstr("g 1\n"));
  EXPECT_THAT(registry.Expose(), HasSubstr("g 2\n"));
}

TEST(RegistryTest, RefusesANameTwiceAndWrongLabelCounts) {
  Registry registry;
  auto& family = registry.NewCounter("x_total", "X.", {"a"});
  // Names are unique across metric kinds: a gauge cannot take a counter's name.
  EXPECT_THROW(registry.NewGauge("x_total", "again"), std::logic_error);
  EXPECT_THROW(family.WithLabels({}), std::logic_error);
  EXPECT_THROW(family.WithLabels({"1", "2"}), std::logic_error);
}

TEST(RegistryTest, ConcurrentUpdatesAreAllCounted) {
  Registry registry;
  // The metrics are resolved before the threads start, so the loops below contend on updates
  // alone.
  Counter& c = registry.NewCounter("n_total", "N.").WithLabels({});
  Gauge& g = registry.NewGauge("n", "N.").WithLabels({});
  Histogram& h = registry.NewHistogram("n_seconds", "N.").WithLabels({});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        g.Add(1);
        g.Add(-1);
        h.Observe(0.001);
      }
    });
  }
  // Reading while they write must be safe; the values are checked once they are done.
  while (c.Value() < kEach) (void)registry.Expose();
  // The loop above ends once 20000 of the 160000 increments are visible, so writers may still be
  // running; exact totals hold only after the joins.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(g.Value(), 0);
  EXPECT_EQ(h.Snapshot().Count(), uint64_t{kThreads} * kEach);
}

TEST(HistogramTest, QuantilesInterpolateInsideBuckets) {
  Histogram h;
  EXPECT_EQ(h.Snapshot().Quantile(0.5), 0);
  for (int i = 0; i < 100; ++i) h.Observe(0.0007);  // bucket (0.0005, 0.001]
  const HistogramSnapshot first = h.Snapshot();
  // Rank 50 of 100 lies halfway through the bucket: 0.0005 + 0.5 * 0.0005 = 0.00075.
  EXPECT_DOUBLE_EQ(first.Quantile(0.5), 0.00075);
  EXPECT_DOUBLE_EQ(first.Quantile(1), 0.001);
  for (int i = 0; i < 100; ++i) h.Observe(100);
  // Subtracting the earlier snapshot leaves only the 100 observations of 100, without resetting
  // the histogram.
  const HistogramSnapshot later = h.Snapshot().Minus(first);
  EXPECT_EQ(later.Count(), 100u);
  EXPECT_EQ(later.Quantile(0.99), 10);  // above the last bound: that bound
}

}  // namespace
}  // namespace tarvel::metrics
