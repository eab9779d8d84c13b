#include "apollo/common.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/http_client.h"

namespace apollo {

std::optional<std::array<uint8_t, 4>> toIP4(const ifaddrs& address) {
  if (address.ifa_addr == nullptr || address.ifa_netmask == nullptr) return std::nullopt;
  std::array<uint8_t, 4> ip4;
  if (address.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.ifa_addr);
    // The address is stored in network byte order, so its bytes are already in the order they are
    // written.
    std::memcpy(ip4.data(), &in->sin_addr, 4);
    if (ip4[0] == 127) return std::nullopt;
    return ip4;
  }
  if (address.ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.ifa_addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      return std::nullopt;
    }
    std::memcpy(ip4.data(), in6->sin6_addr.s6_addr + 12, 4);
    if (ip4[0] == 127) return std::nullopt;
    return ip4;
  }
  return std::nullopt;
}

std::string getLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  // Frees the whole list on every return below, also when the loop ends early.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (auto ip4 = toIP4(*entry)) {
      return fmt::format("{}.{}.{}.{}", (*ip4)[0], (*ip4)[1], (*ip4)[2], (*ip4)[3]);
    }
  }
  return "";
}

bool isWatched(const Conf& conf, const std::string& namespace_name) {
  return std::find(conf.NameSpaceNames.begin(), conf.NameSpaceNames.end(), namespace_name) !=
         conf.NameSpaceNames.end();
}

std::string baseURL(const Conf& conf) {
  if (conf.IP.starts_with("http://") || conf.IP.starts_with("https://")) return conf.IP;
  return "http://" + conf.IP;
}

std::string notificationURL(const Conf& conf, const std::string& notifications) {
  return fmt::format("{}/notifications/v2?appId={}&cluster={}&notifications={}", baseURL(conf),
                     base::QueryEscape(conf.AppID), base::QueryEscape(conf.Cluster),
                     base::QueryEscape(notifications));
}

std::string configURL(const Conf& conf, const std::string& namespace_name,
                      const std::string& release_key) {
  return fmt::format("{}/configs/{}/{}/{}?releaseKey={}&ip={}", baseURL(conf),
                     base::QueryEscape(conf.AppID), base::QueryEscape(conf.Cluster),
                     base::QueryEscape(namespace_name), base::QueryEscape(release_key),
                     base::QueryEscape(getLocalIP()));
}

}  // namespace apollo
