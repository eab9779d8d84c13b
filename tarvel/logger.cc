#include "tarvel/logger.h"

#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>

namespace tarvel {

namespace {

// "YYYY/MM/DD HH:MM:SS " in local time, made once a second per thread: the conversion to local
// time takes the C library's time-zone lock, which the threads logging at once would share.
std::string_view timePrefix() {
  thread_local std::time_t made_for = -1;
  thread_local char prefix[32];
  thread_local size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != made_for) {
    std::tm local{};
    localtime_r(&now, &local);
    size = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    made_for = now;
  }
  return {prefix, size};
}

}  // namespace

void StreamLogger::write(std::string_view tag, std::string_view text) {
  const std::string_view prefix = timePrefix();
  std::string line;
  line.reserve(prefix.size() + tag.size() + text.size() + 2);
  line.append(prefix).append(tag).append(" ").append(text).append("\n");
  (void)out_.Write(line);
}

// Never destroyed: the event loops and workers may still log while the process exits.
Logger& GetLogger() {
  static StreamLogger* const default_logger =
      new StreamLogger(runtime::DescriptorWriter(STDOUT_FILENO));
  return *default_logger;
}

}  // namespace tarvel
