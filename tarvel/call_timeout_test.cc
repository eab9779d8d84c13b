/*
 * Checks the text form of a call's time limit in both directions: which texts parse to a limit,
 * and which durations are formatted, and how.
 */
#include "tarvel/call_timeout.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

using std::chrono::milliseconds;

TEST(WireTimeoutTest, ParsesPositiveWholeMillisecondsOnly) {
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  };
  // The refusals come from different checks: "999999999" fits the nine digits and fails the cap,
  // while the 20-digit text is refused by length before any arithmetic. In 64 bits it would wrap
  // to 1.
  const Case kCases[] = {
      {"1", milliseconds(1)},
      {"250", milliseconds(250)},
      {"0250", milliseconds(250)},
      {"86400000", milliseconds(86'400'000)},  // a day, the most believed
      {"", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5ms", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"86400001", std::nullopt},
      {"999999999", std::nullopt},
      {"18446744073709551617", std::nullopt},  // past 64 bits
      {"0000000001", std::nullopt},            // more than nine digits
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseWireTimeout(c.value), c.want);
  }
  // The length 4 keeps the NUL inside the view, which must be refused as a non-digit rather than
  // end the text at 12. The literal is split because "\03" would be a single octal escape.
  EXPECT_EQ(ParseWireTimeout(std::string_view("12\0"
                                              "3",
                                              4)),
            std::nullopt);
}

TEST(WireTimeoutTest, FormatsRoundedUpAndOnlyWhatIsBelieved) {
  using std::chrono::microseconds;
  EXPECT_EQ(FormatWireTimeout(milliseconds(5000)), "5000");
  EXPECT_EQ(FormatWireTimeout(microseconds(1)), "1");
  // 1.5 ms becomes 2; cutting it to 1 would announce less time than the caller waits.
  EXPECT_EQ(FormatWireTimeout(microseconds(1500)), "2");
  EXPECT_EQ(FormatWireTimeout(milliseconds(0)), std::nullopt);
  EXPECT_EQ(FormatWireTimeout(milliseconds(-1)), std::nullopt);
  EXPECT_EQ(FormatWireTimeout(kMaxWireTimeout), "86400000");
  EXPECT_EQ(FormatWireTimeout(kMaxWireTimeout + milliseconds(1)), std::nullopt);
  // Refused by the comparison, before any rounding.
  EXPECT_EQ(FormatWireTimeout(milliseconds::max()), std::nullopt);
  // What is sent is read back as it was meant.
  EXPECT_EQ(ParseWireTimeout(*FormatWireTimeout(microseconds(1500))), milliseconds(2));
}

}  // namespace
}  // namespace tarvel
