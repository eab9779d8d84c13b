#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::nacos {

struct HostPort {
  std::string host;
  uint64_t port = 0;
};

// Splits "host:port". Anything but exactly one ":" gives {"", 0}; a port that is not a decimal
// unsigned 64-bit number gives port 0. The host is not checked (it may be empty), nor is the
// port's range.
//
// Example: parseAddr("10.0.0.5:9000") == {"10.0.0.5", 9000}; parseAddr("[::1]:80").port == 0.
HostPort parseAddr(std::string_view addr);

}  // namespace tarvel::nacos
