#pragma once

// The tarvel call frames the benchmark's own load generators send, built once with the tarvel
// header encoder: the 12-byte frame head (magic AC DF, protocol 0, reserved 0, the total length,
// the header length), the encoded header, then the body.

#include <cstdint>
#include <string>

#include "bench/net_util.h"
#include "tarvel/codec/proto/header.h"
#include "tools/tarvel_echo_server/echo.pb.h"

namespace bench {

// The frame head and header of a call of `service`.Echo (Seq 1) declaring a frame of `total`
// bytes, with `meta` as its metadata when given; the body is whatever the caller sends after it.
inline std::string TarvelEchoHead(const std::string& service, uint32_t total,
                                  const tarvel::MetaData* meta = nullptr) {
  tarvel::proto::Header header;
  header.Service = service;
  header.Method = "Echo";
  header.Seq = 1;
  if (meta) header.MetaData = *meta;
  const std::string encoded = header.Marshal().value;
  std::string head("\xAC\xDF\x00\x00", 4);
  AppendBE32(head, total);
  AppendBE32(head, static_cast<uint32_t>(encoded.size()));
  return head + encoded;
}

// A whole call frame of `service`.Echo with a payload of `payload` bytes (and `meta`, see
// TarvelEchoHead).
inline std::string TarvelEchoCall(const std::string& service, size_t payload,
                                  const tarvel::MetaData* meta = nullptr) {
  tarvel_echo::EchoMessage arg;
  arg.set_payload(std::string(payload, 'x'));
  const std::string body = arg.SerializeAsString();
  const size_t head = TarvelEchoHead(service, 0, meta).size();
  return TarvelEchoHead(service, static_cast<uint32_t>(head + body.size()), meta) + body;
}

}  // namespace bench
