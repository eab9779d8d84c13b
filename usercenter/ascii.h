#pragma once

// Character classes of ASCII text, independent of the locale.

namespace usercenter {

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace usercenter
