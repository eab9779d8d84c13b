/*
 * Walks the host's interface addresses and returns the first that qualifies as text, treating an
 * IPv4-mapped IPv6 address as the IPv4 address inside it.
 */
#include "tarvel/util/local_ipv4.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace tarvel::util {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The IPv4 form of an interface address, if it has one.
bool ipv4Form(const sockaddr* addr, in_addr* out) {
  if (addr->sa_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    return true;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&out->s_addr, &v6.s6_addr[12], 4);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string GetLocalIPv4() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return "";
  // Frees the list on every return below.
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface may have no address, and ipv4Form reads through the pointer.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    in_addr v4{};
    if (!ipv4Form(entry->ifa_addr, &v4)) continue;
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) continue;
    return text;
  }
  return "";
}

}  // namespace tarvel::util
