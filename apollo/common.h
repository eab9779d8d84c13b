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

// Whether `namespace_name` is one of conf.NameSpaceNames: the only namespaces the client
// fetches and keeps, whatever the centre announces or answers.
bool isWatched(const Conf& conf, const std::string& namespace_name);

// The service's base address: IP when it starts with "http://" or "https://", else "http://IP".
std::string baseURL(const Conf& conf);

// "BASE/notifications/v2?appId=..&cluster=..&notifications=..": BASE is baseURL, the rest
// query-escaped. `notifications` is the JSON text of the notification repository.
std::string notificationURL(const Conf& conf, const std::string& notifications);

// "BASE/configs/APP/CLUSTER/NAMESPACE?releaseKey=..&ip=..": baseURL, then the path segments,
// the release key and the local address query-escaped (a release key is the centre's text, and
// may hold any byte).
std::string configURL(const Conf& conf, const std::string& namespace_name,
                      const std::string& release_key);

}  // namespace apollo
