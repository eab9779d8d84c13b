/*
 * Tests AppendJsonString from two sides: a table fixes the exact output for chosen inputs, and a
 * random run checks properties that must hold for arbitrary bytes. Both go through Quote, which
 * starts from an empty string, so the result is one complete JSON value. The random run uses
 * nlohmann::json both to parse the output and to judge whether the input was valid UTF-8.
 */
#include "merchant/pkg/log/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace merchant::log {
namespace {

std::string Quote(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(AppendJsonStringTest, EscapesAndReplacesInvalidUtf8) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other control bytes", std::string_view("\x00\x01\x1f\x7f", 4),
       R"("\u0000\u0001\u001f)"
       "\x7f\""},
      {"two-byte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte", "\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"four-byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut off at the end", "x\xe4\xb8", R"("x\ufffd\ufffd")"},
      {"cut off before ascii", "\xe4\xb8z", R"("\ufffd\ufffdz")"},
      {"never a lead byte", "\xff\xfe", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Whatever the bytes, the result parses as JSON, and valid UTF-8 comes back unchanged.
TEST(AppendJsonStringTest, RandomBytesAlwaysGiveValidJson) {
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 24);
  for (int i = 0; i < 20000; ++i) {
    std::string text(static_cast<size_t>(length(random)), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    const std::string quoted = Quote(text);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(quoted)) << quoted;
    ASSERT_TRUE(parsed.is_string());
    bool valid_utf8 = true;
    // dump() throws on invalid UTF-8 by default, which gives a verdict independent of the code
    // under test.
    try {
      (void)nlohmann::json(text).dump();
    } catch (const nlohmann::json::exception&) {
      valid_utf8 = false;
    }
    // Replaced bytes cannot be recovered, so only valid input can be compared with what was
    // parsed.
    if (valid_utf8) {
      ASSERT_EQ(parsed.get<std::string>(), text);
    }
  }
}

}  // namespace
}  // namespace merchant::log
