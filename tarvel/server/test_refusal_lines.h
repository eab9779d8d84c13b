#pragma once

// Test support: reads back the coalesced lines of a RefusalLog from captured log text.

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvel {

// What the lines of `line` in `log_text` add up to: one for the line alone, 1 + N for
// "<line> (and N more since the last such line)", N for "<line> (N more since ...)" (Flush);
// `lines` gets how many there were. Each line may go on after `line` (the lines of one kind
// that differ, RefusalLog::Note with a line of its own) before its count.
inline long OccurrencesLogged(const std::string& log_text, std::string_view line, int& lines) {
  long total = 0;
  lines = 0;
  for (size_t begin = 0; begin < log_text.size();) {
    size_t end = log_text.find('\n', begin);
    if (end == std::string::npos) end = log_text.size();
    const std::string_view entry(log_text.data() + begin, end - begin);
    begin = end + 1;
    const size_t at = entry.find(line);
    if (at == std::string_view::npos) continue;
    const std::string rest(entry.substr(at + line.size()));
    ++lines;
    const size_t count_at = rest.rfind(" (");
    const char* count = count_at == std::string::npos ? "" : rest.c_str() + count_at;
    long more = 0;
    if (std::sscanf(count, " (and %ld more since the last such line)", &more) == 1) {
      total += 1 + more;
    } else if (std::sscanf(count, " (%ld more since the last such line)", &more) == 1) {
      total += more;
    } else {
      total += 1;
    }
  }
  return total;
}

}  // namespace tarvel
