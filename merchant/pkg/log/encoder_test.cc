/*
 * Checks the encoder's exact output text, byte for byte, including member order, escaping and the
 * line ending. The process time zone is set during static initialization, before any test formats
 * a time, because the expected texts are in local time. Most cases share the instant kSecond and
 * add an offset to it. Expected lines also fix the keys that initEncoderConfig supplies.
 */
#include "merchant/pkg/log/encoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "merchant/api/pb/api.pb.h"
#include "merchant/pkg/log/log.h"

namespace merchant::log {
namespace {

using namespace std::chrono_literals;

// Eight hours east of UTC, without needing the zone database.
const bool kZoneSet = [] {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // POSIX zone strings count hours west of UTC as positive, so the minus sign in "CST-8" puts the
  // zone east. The returned value exists so that the lambda runs as an initializer.
  return true;
}();

// 2020-11-14 02:38:12 UTC, 10:38:12 in the test's zone.
const Clock::time_point kSecond = Clock::time_point(1605321492s);

std::string Ts(Clock::time_point time) {
  std::string out;
  TimeEncoder(time, out);
  return out;
}

TEST(TimeEncoderTest, LocalTimeWithFourTruncatedDigits) {
  ASSERT_TRUE(kZoneSet);
  struct Case {
    const char* name;
    Clock::duration after;
    const char* want;
  };
  // Digits past the fourth are dropped: 999999 us is 9999 tenths of a millisecond, and 99 us is 0.
  // The last case adds 13:21:48 to 10:38:12, which makes exactly 24:00:00, so the date has to
  // change too. Cases within one second reuse the cached text and the others replace it.
  const Case kCases[] = {
      {"zeros kept", 0s, R"("2020-11-14 10:38:12.0000")"},
      {"34.5 ms", 34500us, R"("2020-11-14 10:38:12.0345")"},
      {"truncated, not rounded", 999999us, R"("2020-11-14 10:38:12.9999")"},
      {"just below a tenth of a millisecond", 99us, R"("2020-11-14 10:38:12.0000")"},
      {"next second", 1s + 100us, R"("2020-11-14 10:38:13.0001")"},
      {"across midnight local", 13h + 21min + 48s, R"("2020-11-15 00:00:00.0000")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ts(kSecond + c.after), c.want);
  }
}

TEST(EncodeEntryTest, FieldKinds) {
  // These objects are declared ahead of the table so that they outlive the fields built from them,
  // whose values can be string views or message references.
  const base::Error err = base::Error::New("sql: no rows in result set");
  pb::ArgLogin login;
  login.set_user_name("ann");
  const std::string owned = "owned text";

  struct Case {
    const char* name;
    Field field;
    const char* want;
  };
  // Each want is just the field's own member; the loop adds the rest of the line. The byte 0xff
  // can never occur in UTF-8, so it comes out as the replacement character. The 64-bit extremes
  // show that integers do not pass through double, which would lose digits.
  const Case kCases[] = {
      {"text", {"k", "v"}, R"("k":"v")"},
      {"std::string", {"k", owned}, R"("k":"owned text")"},
      {"text escaped", {"k", "a\"\n\xff"}, R"("k":"a\"\n\ufffd")"},
      {"null text as empty", {"k", static_cast<const char*>(nullptr)}, R"("k":"")"},
      {"key escaped", {"k\"ey", 1}, R"("k\"ey":1)"},
      {"error as its text", {"error", err}, R"("error":"sql: no rows in result set")"},
      {"success error as empty text", {"error", base::Error()}, R"("error":"")"},
      {"negative integer", {"k", -42}, R"("k":-42)"},
      {"int64 min", {"k", std::numeric_limits<int64_t>::min()}, R"("k":-9223372036854775808)"},
      {"uint64 max", {"k", std::numeric_limits<uint64_t>::max()}, R"("k":18446744073709551615)"},
      {"bool", {"k", true}, R"("k":true)"},
      {"double", {"k", 0.25}, R"("k":0.25)"},
      {"NaN as text", {"k", std::numeric_limits<double>::quiet_NaN()}, R"("k":"NaN")"},
      {"infinity as text", {"k", -std::numeric_limits<double>::infinity()}, R"("k":"-Inf")"},
      {"duration in seconds", {"k", 1500ms}, R"("k":1.5)"},
      {"API message as its compact text", {"param", login}, R"("param":"user_name:\"ann\" ")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string line;
    // The null caller leaves that member out, so the field follows "msg" directly. The span covers
    // the single field in place.
    EncodeEntry(initEncoderConfig(), {Level::kError, kSecond, "m", nullptr}, {&c.field, 1}, line);
    EXPECT_EQ(line, std::string(R"({"lv":"error","ts":"2020-11-14 10:38:12.0000","msg":"m",)") +
                        c.want + "}\n");
    // A parser's verdict, independent of the expected text, catches a want that is itself not
    // valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(line));
  }
}

TEST(EncodeEntryTest, MemberOrderWithCallerAndFieldsInCallOrder) {
  const Caller here = Caller::Here();
  // The keys are deliberately unsorted, and one repeats "msg": the encoder must keep call order
  // and write both members.
  const Field fields[] = {{"z", 1}, {"a", "x"}, {"msg", "dup"}};
  std::string line;
  EncodeEntry(initEncoderConfig(), {Level::kInfo, kSecond + 34500us, "hello", &here}, fields, line);
  // The line number comes from the captured caller, so moving this test does not break it.
  EXPECT_EQ(line, R"({"lv":"info","ts":"2020-11-14 10:38:12.0345","caller":"log/encoder_test.cc:)" +
                      std::to_string(here.line) + R"(","msg":"hello","z":1,"a":"x","msg":"dup"})" +
                      "\n");
}

TEST(EncodeEntryTest, LevelNames) {
  for (Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError, Level::kDPanic,
                      Level::kPanic, Level::kFatal}) {
    std::string line;
    EncodeEntry(initEncoderConfig(), {level, kSecond, "", nullptr}, {}, line);
    // The name comes from LevelName, so this checks that it lands in the entry unchanged, not how
    // it is spelled. An empty message is still written as a member.
    EXPECT_EQ(line, R"({"lv":")" + std::string(LevelName(level)) +
                        R"(","ts":"2020-11-14 10:38:12.0000","msg":""})" + "\n");
  }
}

}  // namespace
}  // namespace merchant::log
