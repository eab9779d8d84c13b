/*
 * Turns one column value into text or into a signed integer, choosing by the form in which the
 * value was delivered. The integer path works out the limits for the wanted width first and holds
 * every source form to them. Both converters write to `out` only on success, so a caller's earlier
 * value survives an error.
 */
#include "merchant/pkg/db/convert.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace db {
namespace {

std::string_view integerTypeName(int bits) {
  switch (bits) {
    case 8:
      return "int8";
    case 16:
      return "int16";
    case 32:
      return "int32";
    default:
      return "int64";
  }
}

}  // namespace

// Fields are expected in range: each has a fixed width and a larger number would lose its leading
// digits.
std::string FormatRFC3339(const DateTime& t) {
  // Written digit by digit: this runs for every date-time column of every row.
  char text[sizeof("YYYY-MM-DDThh:mm:ss.ffffffZ")];
  // Fills from the right and pads with zeros: 7 in two digits puts '7' and then '0' before it,
  // giving "07".
  auto put = [](char* at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  };
  put(text, t.year, 4);
  text[4] = '-';
  put(text + 5, t.month, 2);
  text[7] = '-';
  put(text + 8, t.day, 2);
  text[10] = 'T';
  put(text + 11, t.hour, 2);
  text[13] = ':';
  put(text + 14, t.minute, 2);
  text[16] = ':';
  put(text + 17, t.second, 2);
  size_t length = 19;
  // 500000 is written as "500000" and cut back to "5", giving ".5"; 123 keeps its leading zeros as
  // ".000123". A fraction that is not zero has a digit where the cutting stops.
  if (t.microsecond != 0) {
    text[length++] = '.';
    put(text + length, t.microsecond, 6);
    length += 6;
    while (text[length - 1] == '0') --length;
  }
  text[length++] = 'Z';
  return std::string(text, length);
}

base::Error ConvertToText(const ColumnValue& value, std::string* out) {
  switch (value.kind) {
    case ColumnValue::Kind::kNull:
      return base::Error::New("converting NULL to string is unsupported");
    case ColumnValue::Kind::kInteger:
      *out = std::to_string(value.integer);
      return {};
    case ColumnValue::Kind::kUnsigned:
      *out = std::to_string(static_cast<uint64_t>(value.integer));
      return {};
    case ColumnValue::Kind::kDateTime:
      *out = FormatRFC3339(value.date_time);
      return {};
    case ColumnValue::Kind::kBytes:
      // Copies the bytes with their length, so NUL bytes are kept and the text outlives the row.
      out->assign(value.bytes);
      return {};
  }
  return {};
}

base::Error ConvertToInteger(const ColumnValue& value, int bits, int64_t* out) {
  const std::string_view type = integerTypeName(bits);
  // For 8 bits this is (1 << 7) - 1 = 127, and the minimum below is -128. 64 bits are taken apart
  // because the same sum would overflow.
  const int64_t max =
      bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  auto outOfRange = [&](const std::string& text) {
    return base::Error::Format("converting {:?} to {}: value out of range", text, type);
  };
  switch (value.kind) {
    case ColumnValue::Kind::kNull:
      return base::Error::Format("converting NULL to {} is unsupported", type);
    case ColumnValue::Kind::kDateTime:
      return base::Error::Format("converting a date-time value to {} is unsupported", type);
    case ColumnValue::Kind::kUnsigned:
      // An unsigned value of 2^63 or more looks negative in the int64_t that carries its bits.
      // UINT64_MAX arrives as -1, is refused here, and is cast back so that the message shows
      // 18446744073709551615.
      if (value.integer < 0 || value.integer > max) {
        return outOfRange(std::to_string(static_cast<uint64_t>(value.integer)));
      }
      *out = value.integer;
      return {};
    case ColumnValue::Kind::kInteger:
      if (value.integer < min || value.integer > max)
        return outOfRange(std::to_string(value.integer));
      *out = value.integer;
      return {};
    case ColumnValue::Kind::kBytes: {
      const std::string_view text = value.bytes;
      int64_t parsed = 0;
      // from_chars accepts no leading space or plus sign and stops at the first character that
      // does not fit. For "12a" it parses 12 and stops at 'a', so `end` has to be compared with
      // the end of the text.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc::result_out_of_range) return outOfRange(std::string(text));
      if (ec != std::errc() || end != text.data() + text.size()) {
        return base::Error::Format("converting {:?} to {}: invalid syntax", text, type);
      }
      if (parsed < min || parsed > max) return outOfRange(std::string(text));
      *out = parsed;
      return {};
    }
  }
  return {};
}

}  // namespace db
