#include "merchant/pkg/log/level.h"

#include <gtest/gtest.h>

namespace merchant::log {
namespace {

TEST(ParseLevelTest, AcceptsNamesInAnyCaseAndEmptyAsInfo) {
  struct Case {
    std::string_view text;
    Level want;
  };
  const Case kCases[] = {
      {"", Level::kInfo},       {"debug", Level::kDebug},   {"INFO", Level::kInfo},
      {"Warn", Level::kWarn},   {"wARN", Level::kWarn},     {"error", Level::kError},
      {"ERROR", Level::kError}, {"DPanic", Level::kDPanic}, {"panic", Level::kPanic},
      {"FATAL", Level::kFatal},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<Level> parsed = ParseLevel(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error.text();
    EXPECT_EQ(parsed.value, c.want);
  }
}

TEST(ParseLevelTest, RefusesOtherWordsNamingThem) {
  // Matching takes the whole text without trimming: "warning" and "inf" differ in length from the
  // names they resemble, as do " info" and "info\n".
  for (std::string_view text : {"verbose", "warning", " info", "inf", "info\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseLevel(text).ok());
  }
  EXPECT_EQ(ParseLevel("verbose").error.text(), R"(unrecognized level: "verbose")");
  EXPECT_EQ(ParseLevel("a\"b").error.text(), R"(unrecognized level: "a\"b")");
}

TEST(LevelNameTest, LowerCaseNames) {
  EXPECT_EQ(LevelName(Level::kDebug), "debug");
  EXPECT_EQ(LevelName(Level::kDPanic), "dpanic");
  EXPECT_EQ(LevelName(Level::kFatal), "fatal");
}

TEST(AtomicLevelTest, DropsBelowAndKeepsFormerValueOnError) {
  AtomicLevel level;
  EXPECT_FALSE(level.Enabled(Level::kDebug));
  EXPECT_TRUE(level.Enabled(Level::kInfo));

  ASSERT_TRUE(level.SetText("WARN").ok());
  EXPECT_FALSE(level.Enabled(Level::kInfo));
  EXPECT_TRUE(level.Enabled(Level::kWarn));
  EXPECT_TRUE(level.Enabled(Level::kError));

  EXPECT_TRUE(level.SetText("loud"));
  EXPECT_EQ(level.Get(), Level::kWarn);
}

}  // namespace
}  // namespace merchant::log
