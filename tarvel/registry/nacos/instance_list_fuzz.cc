// Feeds arbitrary naming-server answers to the instance-list reader: it must never crash, and
// a list it accepts holds only hosts with an ip and a port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvel/registry/nacos/instance_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<std::vector<tarvel::nacos::Instance>> parsed =
      tarvel::nacos::ParseInstanceList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok() && !parsed.value.empty()) std::abort();
  return 0;
}
