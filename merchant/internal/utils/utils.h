#pragma once

#include <string>

namespace utils {

// The host's internal IPv4 address in dotted decimal: the first non-loopback IPv4 interface
// address in the order the system lists them, or the empty text when there is none or the
// interfaces cannot be listed. Lists the interfaces anew on every call.
//
// Thread-safe.
std::string GetInternalIP();

// Seeds the process-wide pseudo-random generator (std::rand) with the current time in
// nanoseconds since the Unix epoch. Meant to run once at start, before other threads exist.
void SeedRandom();

}  // namespace utils
