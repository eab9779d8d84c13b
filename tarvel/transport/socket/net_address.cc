/*
 * Turns "host:port" text into socket addresses and socket addresses back into text. Resolve
 * derives the address family from the network name, has splitHostPort check and divide the text,
 * and copies the list from getaddrinfo into values the caller owns. The formatting functions go
 * the other way and answer any failure with an empty string.
 */
#include "tarvel/transport/socket/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace tarvel::socket {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Writes `*host` and `*port` only on success.
base::Error splitHostPort(std::string_view address, std::string* host, std::string* port) {
  // The last colon separates the port: "[::1]:80" splits into "[::1]" and "80". Without brackets,
  // "::1:80" leaves "::1" as the host, which is refused below as ambiguous.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error::Format("address {}: missing port in address", address);
  }
  std::string_view h = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return base::Error::Format("address {}: too many colons in address", address);
  }
  // At most five digits, so std::stoi can neither throw nor overflow; "65536" passes this test and
  // fails the range check. Port 0 is accepted.
  bool numeric = !p.empty() && p.size() <= 5;
  for (char c : p) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
  if (!numeric || std::stoi(std::string(p)) > 65535) {
    return base::Error::Format("address {}: invalid port", address);
  }
  *host = std::string(h);
  *port = std::string(p);
  return {};
}

}  // namespace

base::Result<std::vector<SocketAddress>> Resolve(std::string_view network, std::string_view address,
                                                 bool passive) {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return base::Error::Format("unknown network {}", network);
  }
  std::string host, port;
  if (base::Error err = splitHostPort(address, &host, &port)) return err;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // The port is known to be a number, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* raw = nullptr;
  // A null host means every interface with AI_PASSIVE and the loopback address without it.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) {
    return base::Error::Format("lookup {}: {}", host, gai_strerror(rc));
  }
  // Takes ownership only after success and frees the whole list on every later return.
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);

  std::vector<SocketAddress> result;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress out;
    std::memcpy(&out.storage, entry->ai_addr, entry->ai_addrlen);
    out.length = entry->ai_addrlen;
    result.push_back(out);
  }
  // Callers may rely on a successful result holding at least one address.
  if (result.empty()) return base::Error::Format("lookup {}: no such host", host);
  return result;
}

std::string FormatAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN];
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return "";
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return "";
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "";
}

std::string LocalAddressOf(int fd) {
  SocketAddress address;
  // Goes in as the room available and comes back as the length of the address.
  address.length = sizeof address.storage;
  if (getsockname(fd, address.get(), &address.length) != 0) return "";
  return FormatAddress(address.get());
}

std::string PeerAddressOf(int fd) {
  SocketAddress address;
  address.length = sizeof address.storage;
  if (getpeername(fd, address.get(), &address.length) != 0) return "";
  return FormatAddress(address.get());
}

}  // namespace tarvel::socket
