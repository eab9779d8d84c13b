#include "tarvel/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tarvel {

void StreamLogger::write(std::string_view tag, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + tag.size() + text.size() + 2);
  line.append(prefix, n).append(tag).append(" ").append(text).append("\n");

  // A pipe or terminal may accept part of the line; finish it rather than lose the tail.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

Logger& GetLogger() {
  static StreamLogger default_logger;
  return default_logger;
}

}  // namespace tarvel
