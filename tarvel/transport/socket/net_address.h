#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarvel/util/errno_text.h"

namespace tarvel::socket {

// A socket address of any family with its length.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// The addresses of "host:port" for `network` ("tcp", "tcp4" or "tcp6"), in resolver order.
// The host may be a name, an IPv4 address or a bracketed IPv6 address; the port is a decimal
// number. With `passive`, an empty host means every interface.
base::Result<std::vector<SocketAddress>> Resolve(std::string_view network, std::string_view address,
                                                 bool passive);

// "host:port" of an address ("[v6]:port" for IPv6); empty for other families.
std::string FormatAddress(const sockaddr* address);

// The local or peer address of a socket as FormatAddress gives it; empty on failure.
std::string LocalAddressOf(int fd);
std::string PeerAddressOf(int fd);

using util::ErrnoText;

}  // namespace tarvel::socket
