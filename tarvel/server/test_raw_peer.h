#pragma once

// Test support for peers that speak to a server below the client: a raw loopback socket and
// the bytes of one call's frame. Header-only; for tests only.

#include <arpa/inet.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "tarvel/message.h"
#include "tarvel/protocol.h"

namespace tarvel {

// A blocking socket connected to `addr` ("127.0.0.1:port"); the caller closes it.
inline int ConnectLoopback(const std::string& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// The frame of a call of `method` of `service` (Seq 1) with a StringValue argument `value`.
inline std::string CallFrame(std::string_view service, std::string_view method,
                             std::string_view value) {
  MessagePtr message = GetMessage();
  message->SetService(service);
  message->SetMethod(method);
  message->SetSeq(1);
  google::protobuf::StringValue arg;
  arg.set_value(std::string(value));
  message->Data = arg.SerializeAsString();
  std::string bytes;
  EXPECT_TRUE(GetProtocol()->EncodeMessage(*message, bytes).ok());
  PutMessage(std::move(message));
  return bytes;
}

}  // namespace tarvel
