#include "apollo/dump_file.h"

#include <cstdlib>
#include <iostream>

namespace apollo {

std::string dumpDirectory() {
  const char* list = std::getenv("STATE_DIRECTORY");
  if (list == nullptr) return std::string();
  std::string first(list);
  return first.substr(0, first.find(':'));
}

std::string dumpFilePath(const std::string& name) {
  std::string directory = dumpDirectory();
  if (directory.empty()) return name;
  if (directory.back() != '/') directory += '/';
  return directory + name;
}

base::Error neitherCentreNorDump(const base::Error& centre, const base::Error& dump) {
  return base::Error::Format(
      "neither the configuration centre nor the local dump gave the configuration: centre: {}; "
      "local dump: {}",
      centre.text(), dump.text());
}

void dumpWriteReport::Record(const base::Error& result) {
  std::lock_guard lock(mutex_);
  if (!result) {
    failing_ = false;
    return;
  }
  if (failing_) return;
  failing_ = true;
  std::cout << "err: local dump not written: " << result.text() << std::endl;
}

}  // namespace apollo
