/*
 * Checks the conversions on values built by hand, without a database. Small helpers make a column
 * value of each form, and tables of cases pair it with the expected text, number or error. The
 * cases sit mostly on the edges: the last value that fits and the first that does not, embedded
 * NUL bytes, and fractions with zeros at either end.
 */
#include "merchant/pkg/db/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace db {
namespace {

using ::testing::HasSubstr;

TEST(FormatRFC3339, FractionOnlyWhenNotZeroAndWithoutTrailingZeros) {
  struct Case {
    DateTime time;
    const char* want;
  };
  // The cases cover no fraction, one with trailing zeros to cut, one whose leading zeros must
  // stay, a year padded to four digits, and midnight on a leap day.
  const Case kCases[] = {
      {{2024, 1, 2, 3, 4, 5, 0}, "2024-01-02T03:04:05Z"},
      {{2024, 5, 6, 7, 8, 9, 500000}, "2024-05-06T07:08:09.5Z"},
      {{2024, 3, 4, 5, 6, 7, 123}, "2024-03-04T05:06:07.000123Z"},
      {{999, 12, 31, 23, 59, 59, 999999}, "0999-12-31T23:59:59.999999Z"},
      {{2024, 2, 29, 0, 0, 0, 0}, "2024-02-29T00:00:00Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.time), c.want);
  }
}

ColumnValue integer(int64_t v) { return {ColumnValue::Kind::kInteger, v, {}, {}}; }
// Stores the bits as a ColumnValue carries them: UINT64_MAX becomes -1 in the signed field, and
// only the kind tells the two apart.
ColumnValue unsignedInteger(uint64_t v) {
  return {ColumnValue::Kind::kUnsigned, static_cast<int64_t>(v), {}, {}};
}
// The view is borrowed, so the text passed in must outlive the value; the tests pass literals.
ColumnValue bytes(std::string_view v) { return {ColumnValue::Kind::kBytes, 0, {}, v}; }

TEST(ConvertToText, EveryKind) {
  std::string out;
  EXPECT_EQ(ConvertToText(ColumnValue{}, &out).text(), "converting NULL to string is unsupported");
  ASSERT_TRUE(ConvertToText(integer(-42), &out).ok());
  EXPECT_EQ(out, "-42");
  ASSERT_TRUE(ConvertToText(unsignedInteger(UINT64_MAX), &out).ok());
  EXPECT_EQ(out, "18446744073709551615");
  // The length 3 is given because a view made from the bare literal would end before the NUL and
  // the test would no longer cover it.
  ASSERT_TRUE(ConvertToText(bytes(std::string_view("a\0b", 3)), &out).ok());
  EXPECT_EQ(out, std::string("a\0b", 3));
  ColumnValue time{ColumnValue::Kind::kDateTime, 0, {2024, 1, 2, 3, 4, 5, 0}, {}};
  ASSERT_TRUE(ConvertToText(time, &out).ok());
  EXPECT_EQ(out, "2024-01-02T03:04:05Z");
}

TEST(ConvertToInteger, RangesAndSyntax) {
  struct Case {
    const char* name;
    ColumnValue value;
    int bits;
    int64_t want;
    const char* error;  // empty for success
  };
  // Values come in pairs around a limit: 127 fits int8 and 128 does not, -128 fits and -129 does
  // not, and 1 << 31 is one above the int32 maximum. The text "200" is a valid number that fails
  // only on its width, while twenty nines already overflow during parsing.
  const Case kCases[] = {
      {"int8 max", integer(127), 8, 127, ""},
      {"int8 min", integer(-128), 8, -128, ""},
      {"int8 over", integer(128), 8, 0, "converting \"128\" to int8: value out of range"},
      {"int8 under", integer(-129), 8, 0, "converting \"-129\" to int8: value out of range"},
      {"int32 over", integer(int64_t{1} << 31), 32, 0, "to int32: value out of range"},
      {"int64 max", integer(INT64_MAX), 64, INT64_MAX, ""},
      {"unsigned over int64", unsignedInteger(UINT64_MAX), 64, 0,
       "converting \"18446744073709551615\" to int64: value out of range"},
      {"unsigned fits", unsignedInteger(7), 8, 7, ""},
      {"decimal text", bytes("-17"), 64, -17, ""},
      {"text out of int64", bytes("99999999999999999999"), 64, 0, "value out of range"},
      {"text out of int8", bytes("200"), 8, 0, "converting \"200\" to int8: value out of range"},
      {"not a number", bytes("12a"), 64, 0, "converting \"12a\" to int64: invalid syntax"},
      {"empty text", bytes(""), 64, 0, "invalid syntax"},
      {"null", ColumnValue{}, 32, 0, "converting NULL to int32 is unsupported"},
      {"date-time", ColumnValue{ColumnValue::Kind::kDateTime, 0, {2024, 1, 1}, {}}, 64, 0,
       "converting a date-time value to int64 is unsupported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int64_t out = 0;
    base::Error err = ConvertToInteger(c.value, c.bits, &out);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(out, c.want);
    } else {
      // Matched as a part of the message, so a case may give just its ending. `want` is not looked
      // at for a case that expects an error.
      EXPECT_THAT(err.text(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace db
