#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace db {

// A date and time as the server sends it, without a time zone (read as UTC).
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

// One column of the current row, viewed in the form the client library delivered it. `bytes`
// is valid only until the next row is fetched.
struct ColumnValue {
  enum class Kind { kNull, kInteger, kUnsigned, kDateTime, kBytes };
  Kind kind = Kind::kNull;
  int64_t integer = 0;     // kInteger; kUnsigned holds the bits of a uint64_t
  DateTime date_time;      // kDateTime
  std::string_view bytes;  // kBytes: text, decimals, binary strings, times of day
};

// RFC 3339 text of `t` in UTC, with the fraction of a second only when it is not zero and
// without trailing zeros. Example: "2024-05-06T07:08:09.5Z".
std::string FormatRFC3339(const DateTime& t);

// Converts a column into text: integers in decimal, date-times as FormatRFC3339, bytes as they
// are. NULL fails with "converting NULL to string is unsupported".
base::Error ConvertToText(const ColumnValue& value, std::string* out);

// Converts a column into a signed integer of `bits` bits (8, 16, 32 or 64). Integers out of
// range, texts that are not decimal integers, NULL and date-times fail.
base::Error ConvertToInteger(const ColumnValue& value, int bits, int64_t* out);

}  // namespace db
