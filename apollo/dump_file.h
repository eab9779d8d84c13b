#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace apollo {

// The directory of the local dump: the first entry of $STATE_DIRECTORY when the service
// manager gives the process one (systemd's StateDirectory=, a ":"-separated list), else empty,
// meaning the working directory. Read afresh on every call.
std::string dumpDirectory();

// The path of the dump file `name` in dumpDirectory().
std::string dumpFilePath(const std::string& name);

// The start-up error when the centre failed (`centre`) and the local dump could not be loaded
// either (`dump`): it names both causes.
base::Error neitherCentreNorDump(const base::Error& centre, const base::Error& dump);

// Reports failed dump writes on standard output without repeating itself: the first failure
// prints one line, "err: local dump not written: <reason>"; later failures print nothing until
// a write has succeeded again.
//
// Thread-safety: Record may be called from any thread.
class dumpWriteReport {
 public:
  // `result`: the outcome of one write (empty: it succeeded).
  void Record(const base::Error& result);

 private:
  std::mutex mutex_;
  bool failing_ = false;  // guarded by mutex_
};

}  // namespace apollo
