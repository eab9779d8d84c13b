#pragma once

#include <string>
#include <string_view>

namespace merchant::log {

// Appends `text` to `out` as a JSON string, quotes included.
//
// Any bytes are accepted: '"', '\\', \n, \r and \t get their short escapes, other control bytes
// \u00XX, and each byte that is not part of a well-formed UTF-8 sequence (stray continuation
// bytes, overlong forms, surrogates, code points past U+10FFFF, cut-off sequences) becomes
// \ufffd, so the result is always valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace merchant::log
