#pragma once

#include <string>

namespace tarvel::util {

// The host's own IPv4 address as dotted-decimal text: the first interface address, in the
// order the kernel lists them, that has a netmask, is not a loopback address and has an IPv4
// form (IPv4-mapped IPv6 addresses included). Empty text when the interfaces cannot be listed
// or none qualifies. Lists the interfaces again on every call.
//
// Thread-safe.
std::string GetLocalIPv4();

}  // namespace tarvel::util
