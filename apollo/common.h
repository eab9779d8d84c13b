#pragma once

#include <ifaddrs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "apollo/conf.h"

namespace apollo {

// The host's first non-loopback IPv4 address in dotted-decimal form, in the order the system
// lists its interface addresses; empty when there is none or the list cannot be read. Looked
// up afresh on every call.
std::string getLocalIP();

// The 4-byte IPv4 form of one interface address; none for an entry that is not an IP address
// with a mask, for a loopback address and for an IPv6 address (an IPv4-mapped one has a form).
std::optional<std::array<uint8_t, 4>> toIP4(const ifaddrs& address);

// "http://IP/notifications/v2?appId=..&cluster=..&notifications=..": IP verbatim, the rest
// query-escaped. `notifications` is the JSON text of the notification repository.
std::string notificationURL(const Conf& conf, const std::string& notifications);

// "http://IP/configs/APP/CLUSTER/NAMESPACE?releaseKey=..&ip=..": IP, the release key and the
// local address verbatim, the path segments query-escaped.
std::string configURL(const Conf& conf, const std::string& namespace_name,
                      const std::string& release_key);

}  // namespace apollo
