#include "merchant/internal/utils/utils.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "tarvel/util/local_ipv4.h"

namespace utils {

std::string GetInternalIP() { return tarvel::util::GetLocalIPv4(); }

void SeedRandom() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // std::srand takes an unsigned int; folding the high half in keeps every bit of the time
  // significant.
  const auto bits = static_cast<uint64_t>(nanos);
  std::srand(static_cast<unsigned>(bits ^ (bits >> 32)));
}

}  // namespace utils
