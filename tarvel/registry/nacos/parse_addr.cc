/*
 * Cuts an address at its only colon and reads what follows as the port; a bad port still keeps the
 * host.
 */
#include "tarvel/registry/nacos/parse_addr.h"

#include <charconv>

namespace tarvel::nacos {

HostPort parseAddr(std::string_view addr) {
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return {};
  }
  std::string_view port_text = addr.substr(colon + 1);
  uint64_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "80x" needs the end check.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) port = 0;
  return {std::string(addr.substr(0, colon)), port};
}

}  // namespace tarvel::nacos
