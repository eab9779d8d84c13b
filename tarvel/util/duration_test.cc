/*
 * Checks the text of durations in each unit, with and without a fraction, and of zero and a
 * negative value.
 */
#include "tarvel/util/duration.h"

#include <gtest/gtest.h>

namespace tarvel::util {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, ShortestForm) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  constexpr Case kCases[] = {
      {0, "0s"},
      {750, "750ns"},
      {1'500, "1.5µs"},
      {5'000'000, "5ms"},
      {640'000'000, "640ms"},
      {1'250'000, "1.25ms"},
      {1'000'000'000, "1s"},
      {2'500'000'000, "2.5s"},
      {90'000'000'000, "1m30s"},
      {7'200'000'000'000, "2h0m0s"},
      {-5'000'000, "-5ms"},
  };
  for (const Case& c : kCases) {
    // Names the nanoseconds of the failing case, as the loop shares one assertion.
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
  }
}

}  // namespace
}  // namespace tarvel::util
