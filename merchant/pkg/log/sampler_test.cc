#include "merchant/pkg/log/sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace merchant::log {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kSampleStart = Clock::time_point(1605321492s);

int AdmittedOf(Sampler& sampler, int entries, Level level, std::string_view message,
               Clock::time_point at) {
  int admitted = 0;
  for (int i = 0; i < entries; ++i) admitted += sampler.Admit(level, message, at) ? 1 : 0;
  return admitted;
}

TEST(SamplerTest, FirstHundredThenEveryHundredth) {
  Sampler sampler(Sampler::Options{});
  std::vector<int> admitted;
  for (int n = 1; n <= 350; ++n) {
    if (sampler.Admit(Level::kError, "same", kSampleStart + 1ms * n)) admitted.push_back(n);
  }
  ASSERT_EQ(admitted.size(), 102u);
  EXPECT_EQ(admitted[0], 1);
  EXPECT_EQ(admitted[99], 100);
  EXPECT_EQ(admitted[100], 200);
  EXPECT_EQ(admitted[101], 300);
}

TEST(SamplerTest, TwoHundredFiftyInOneSecondGiveOneHundredOne) {
  Sampler sampler(Sampler::Options{});
  EXPECT_EQ(AdmittedOf(sampler, 250, Level::kError, "boom", kSampleStart), 101);
  // Another message and another level are counted on their own.
  EXPECT_EQ(AdmittedOf(sampler, 250, Level::kError, "other", kSampleStart + 10ms), 101);
  EXPECT_EQ(AdmittedOf(sampler, 250, Level::kInfo, "boom", kSampleStart + 20ms), 101);
}

TEST(SamplerTest, CountStartsAgainInTheNextWindow) {
  Sampler sampler(Sampler::Options{});
  EXPECT_EQ(AdmittedOf(sampler, 150, Level::kInfo, "m", kSampleStart), 100);
  // Entries 151 to 300 of the window: the 200th and the 300th pass.
  EXPECT_EQ(AdmittedOf(sampler, 150, Level::kInfo, "m", kSampleStart + 999ms), 2);
  EXPECT_EQ(AdmittedOf(sampler, 150, Level::kInfo, "m", kSampleStart + 1s), 100);
  // A window opens with its first entry, not on the clock's whole seconds.
  EXPECT_EQ(AdmittedOf(sampler, 150, Level::kInfo, "m", kSampleStart + 1999ms), 2);
  // Counters of messages not seen for a while are swept away and start fresh.
  EXPECT_EQ(AdmittedOf(sampler, 150, Level::kInfo, "m", kSampleStart + 1h), 100);
}

}  // namespace
}  // namespace merchant::log
