#include "tarvel/logger.h"

#include <unistd.h>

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
  (void)out_.Write(line);
}

Logger& GetLogger() {
  static StreamLogger default_logger(runtime::DescriptorWriter(STDOUT_FILENO));
  return default_logger;
}

}  // namespace tarvel
