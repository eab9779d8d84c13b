#pragma once

#include <dirent.h>

#include <cstddef>

namespace base {

// The number of threads of this process now (entries of /proc/self/task); 0 when unreadable.
inline size_t ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

}  // namespace base
