#pragma once

#include <dirent.h>

#include <cstddef>

namespace tarvel::util {

// For tests: the threads of this process now (the entries of /proc/self/task); 0 when that
// cannot be read.
inline size_t ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace tarvel::util
