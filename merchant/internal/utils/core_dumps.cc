#include "merchant/internal/utils/core_dumps.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <string_view>

namespace utils {

bool ApplyCoreDumpSetting() {
  const char* value = std::getenv(kCoreDumpsVariable);
  const std::string_view asked = value != nullptr ? value : "";
  if (asked == "1" || asked == "yes") return true;
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return false;
}

}  // namespace utils
